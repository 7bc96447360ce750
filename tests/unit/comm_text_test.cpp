#include <gtest/gtest.h>

#include "comm/text.hpp"

using namespace wren::comm;

struct QuoteCase {
    const char* name;
    std::string in;
    std::string want;
};

// Quoting escapes as Go's %q does: named escapes, \x for control bytes and bad UTF-8, printable Unicode kept.
TEST(CommText, QuoteTable) {
    const QuoteCase cases[] = {
        {"plain", "EOF", "\"EOF\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"control bytes", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
        {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
        {"printable unicode", "连接断开 é", "\"连接断开 é\""},
        {"invalid utf-8", "\xff\xc3", "\"\\xff\\xc3\""},
        {"unprintable unicode", "\u00a0\u200b\ufeff", "\"\\u00a0\\u200b\\ufeff\""},
        {"private use plane", "\U000F0001", "\"\\U000f0001\""},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// A missing error prints the marker; a present one is quoted.
TEST(CommText, QuoteError) {
    EXPECT_EQ(QuoteError(nullptr), "<nil>");
    const wren::Error e("read: connection reset");
    EXPECT_EQ(QuoteError(&e), "\"read: connection reset\"");
}
