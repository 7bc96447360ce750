// a header of the layer, not only a source
#pragma once
#include "top/top.hpp"
