// a fenced library by its bare header name
#include <clib.h>
