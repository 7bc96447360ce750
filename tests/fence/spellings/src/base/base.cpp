#include "base.hpp"
# include "./other.hpp"
#include <vector>
