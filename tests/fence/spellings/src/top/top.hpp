#pragma once
// The upper layer: it may include the lower one and the fenced library.
#include "../base/base.hpp"
#include <base/other.hpp>
#include <clib/clib.h>
