#include <gtest/gtest.h>

#include "api/search_text.hpp"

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
