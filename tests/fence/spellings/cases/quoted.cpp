// a quoted path from the include root
#include "top/top.hpp"
