#include <gtest/gtest.h>

#include "api/search_text.hpp"

using wren::api::CountCharacters;
using wren::api::EscapeSearchKey;
using wren::api::TrimUnicodeSpace;

// Every character with a meaning in a pattern is escaped; others stay.
TEST(SearchText, Escape) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b", R"(a\.b)"},
        {"*+.-?^$[]", R"(\*\+\.\-\?\^\$\[\])"},
        {"(x)|{2}\\", R"(\(x\)\|\{2\}\\)"},
        {"城市 update", "城市 update"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(EscapeSearchKey(in), want) << in;
}

// White space as Unicode defines it is trimmed at both ends, inner space kept.
TEST(SearchText, Trim) {
    const std::pair<std::string, std::string> cases[] = {
        {"  x  ", "x"},
        {"\t\n x y \r", "x y"},
        {"\u3000城市\u3000", "城市"},
        {"\u00a0\u2003a\u2029", "a"},
        {" \u3000 ", ""},
        {"", ""},
        {"x\xe3", "x\xe3"},  // a broken sequence is not space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << in;
}

// Characters are code points; a byte outside valid UTF-8 counts as one character.
TEST(SearchText, CountCharacters) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},         {"abc", 3}, {"城市", 2}, {"a\U0001F600b", 3}, {"\x80\x80\x80", 3},  // stray continuation bytes
        {"\xe5\x9f", 2},                                                                     // a cut sequence
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CountCharacters(in), want) << in;
}
