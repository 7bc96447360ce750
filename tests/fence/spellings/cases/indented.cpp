// an indented directive
  #include "top/top.hpp"
