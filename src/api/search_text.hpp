#pragma once
// The search key of the article search, made into a pattern that matches it literally.
#include <cstddef>
#include <string>
#include <string_view>

namespace wren::api {

// The longest search key, in characters: the database's work grows with the key's
// length, so longer keys are refused before they reach it.
inline constexpr size_t kMaxSearchKeyCharacters = 1000;

// The number of characters (code points) of the text; a byte that is not part of valid
// UTF-8 counts as one.
size_t CountCharacters(std::string_view text);

// Every character with a meaning in a regular expression gets a backslash in front, so
// a key can only ever match itself inside a title.
std::string EscapeSearchKey(std::string_view key);

// Leading and trailing white space removed, as Unicode defines it (U+3000 included).
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace wren::api
