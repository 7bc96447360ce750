// blanks between the hash and the word
#  include "top/top.hpp"
