// a fenced library through its versioned install folder
#include <libclib-1.0/clib/clib.h>
