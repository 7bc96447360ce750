// a path climbing out of the folder
#include "../top/top.hpp"
