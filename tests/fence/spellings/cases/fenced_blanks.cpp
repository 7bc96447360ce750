// a fenced library, blanks around the hash
 # include <clib/clib.h>
