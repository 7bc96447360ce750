#pragma once
// Text forms the bus prints: quoted error texts, the missing-value marker, and
// addresses with their passwords masked.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::comm {

// What the printer shows where a value is missing (an error that is not there).
inline constexpr std::string_view kNilMarker = "<nil>";

// `s` double-quoted with Go-style escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// control bytes and invalid UTF-8, \uNNNN for other unprintable characters.
std::string Quote(std::string_view s);

// Quote of the error's text, or the missing-value marker when there is no error.
std::string QuoteError(const Error* e);

// The password of every "scheme://user:password@host" element (comma-separated
// lists too) replaced by asterisks; everything else unchanged.
std::string MaskUrlPassword(std::string_view url);

// A Redis address "addr#db#user#password" with its password field replaced by asterisks.
std::string MaskRedisPassword(std::string_view addr);

}  // namespace wren::comm
