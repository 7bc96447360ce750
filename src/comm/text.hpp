#pragma once
// Text forms the bus prints: quoted error texts and the missing-value marker. Addresses
// are masked by util/redact.hpp.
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

}  // namespace wren::comm
