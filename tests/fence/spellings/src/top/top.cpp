#include "top/top.hpp"
#  include "clib.h"
