#pragma once
// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wren::http {

std::string FormatHttpDate(int64_t unixSeconds);
// Also reads the obsolete RFC 850 and asctime forms, as servers must.
std::optional<int64_t> ParseHttpDate(std::string_view s);
// The current time in HTTP form, cached per thread for the current second.
std::string_view HttpDateNow();

}  // namespace wren::http
