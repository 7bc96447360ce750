// a fenced library, angle brackets
#include <clib/clib.h>
