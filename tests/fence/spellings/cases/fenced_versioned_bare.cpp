// a fenced library by its bare header name in its versioned install folder
#include "clib-2/clib.h"
