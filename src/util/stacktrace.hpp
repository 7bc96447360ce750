#pragma once
#include <cstddef>
#include <string>

namespace wren::stacktrace {

// A text dump of the calling thread's stack, at most `maxBytes` long (cut beyond that).
std::string Current(size_t maxBytes = 64 * 1024);

}  // namespace wren::stacktrace
