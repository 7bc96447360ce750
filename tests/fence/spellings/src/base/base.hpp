#pragma once
// The lower layer: it may include only itself.
#include <string>
#include "base/other.hpp"
