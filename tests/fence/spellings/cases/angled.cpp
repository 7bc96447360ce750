// angle brackets
#include <top/top.hpp>
