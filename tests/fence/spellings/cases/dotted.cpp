// a path with a dot and a climb
#include "./../top/top.hpp"
