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

// Passwords in URLs are masked in every element; URLs without one are unchanged.
TEST(CommText, MaskUrlPasswordTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://u:secret@h:4222", "nats://u:*****@h:4222"},
        {"nats://token@h:4222", "nats://token@h:4222"},
        {"nats://u:@h:4222", "nats://u:@h:4222"},
        {"nats://a:p1@h1:1,nats://b:p2@h2:2", "nats://a:*****@h1:1,nats://b:*****@h2:2"},
        {"mongodb://root:pw@h1:1,h2:2/db?authSource=admin", "mongodb://root:*****@h1:1,h2:2/db?authSource=admin"},
        {"mongodb://h/db?x=a@b:c", "mongodb://h/db?x=a@b:c"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlPassword(in), want) << in;
}

// The fourth field of a Redis address is masked; shorter addresses are unchanged.
TEST(CommText, MaskRedisPasswordTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:6379#0", "127.0.0.1:6379#0"},
        {"h:1#0#user", "h:1#0#user"},
        {"h:1#0#user#secret", "h:1#0#user#*****"},
        {"h:1#0#user#secret#x", "h:1#0#user#*****#x"},
        {"h:1#0#user#", "h:1#0#user#"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(MaskRedisPassword(in), want) << in;
}
