// a fenced library, quoted
#include "clib/clib.h"
