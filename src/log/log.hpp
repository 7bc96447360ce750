#pragma once
// The structured log: JSON lines at level error, written through Error and Errorf.
//   log::Error(err);                       message "[<err text>]"
//   log::Error("a", 1, err);               message "[a 1 <err text>]"
//   log::Errorf("can not open file:{}", p); message formatted with {fmt}
// Both record the calling file and line.
#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>

#include "util/console.hpp"
#include "util/error.hpp"

namespace wren::log {

// Writes one record of level error through the logger in force.
void WriteError(std::string message, const std::source_location& caller);

// Replaces the start-up logger with the configured one: records go to the rolling file
// `logFile` (opened by the first record; empty means wren.log in the temporary directory)
// and, when `level`'s low eight bits are -1, also to standard output. Always succeeds.
Status NewLoggerSugar(const std::string& serviceName, const std::string& logFile, int32_t level);

namespace detail {
template <class... Args>
std::string bracketed(const Args&... values) {
    std::string out = "[";
    bool first = true;
    ((out += first ? "" : " ", first = false, fmt::format_to(std::back_inserter(out), "{}", values)), ...);
    out += ']';
    return out;
}
}  // namespace detail

template <class... Args>
struct Error {
    explicit Error(const Args&... values, std::source_location loc = std::source_location::current()) {
        WriteError(detail::bracketed(values...), loc);
    }
};
template <class... Args>
Error(const Args&...) -> Error<Args...>;

template <class... Args>
struct Errorf {
    explicit Errorf(fmt::format_string<Args...> f, Args&&... args,
                    std::source_location loc = std::source_location::current()) {
        WriteError(fmt::format(f, std::forward<Args>(args)...), loc);
    }
};
template <class... Args>
Errorf(fmt::format_string<Args...>, Args&&...) -> Errorf<Args...>;

}  // namespace wren::log
