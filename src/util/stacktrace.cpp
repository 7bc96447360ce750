/*
 * Turns the calling thread's stack into indented text, one frame per line: Current collects up to
 * 128 return addresses, gets a description of each, and passes it through demangleFrame.
 */
#include "util/stacktrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace wren::stacktrace {
namespace {
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// "binary(mangled+0x1f) [0x...]" -> "binary(demangled+0x1f) [0x...]"
std::string demangleFrame(const char* frame) {
    std::string s(frame);
    const auto open = s.find('(');
    const auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // A frame such as "binary(+0x1f)" has no name to demangle and is returned as it came.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    const std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, FreeDeleter> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !name) return s;
    return s.substr(0, open + 1) + name.get() + s.substr(plus);
}
}  // namespace

std::string Current(size_t maxBytes) {
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    // One malloc block holds both the pointers and their strings, so freeing the array frees
    // everything.
    std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, n));
    std::string out;
    // Frame 0 is this function itself, so the dump starts at its caller.
    for (int i = 1; i < n && out.size() < maxBytes; ++i) {
        out += "  ";
        out += symbols ? demangleFrame(symbols.get()[i]) : std::string("?");
        out += '\n';
    }
    if (out.size() > maxBytes) out.resize(maxBytes);
    return out;
}

}  // namespace wren::stacktrace
