#pragma once
// The search key of the article search, made into a pattern that matches it literally.
#include <string>
#include <string_view>

namespace wren::api {

// Every character with a meaning in a regular expression gets a backslash in front, so
// a key can only ever match itself inside a title.
std::string EscapeSearchKey(std::string_view key);

// Leading and trailing white space removed, as Unicode defines it (U+3000 included).
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace wren::api
