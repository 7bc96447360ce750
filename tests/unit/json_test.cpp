#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

struct StringCase {
    const char* name;
    std::string in;
    std::string want;
};

// Strings are escaped as the API fixes them.
TEST(JsonString, Escapes) {
    const StringCase cases[] = {
        {"plain", "abc", R"("abc")"},
        {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"controls", std::string("\n\r\t\x01", 4), R"("\n\r\t\u0001")"},
        {"utf8 kept", "系统异常", "\"系统异常\""},
        {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        {"invalid utf8", "a\xff" "b", R"("a\ufffdb")"},
        {"truncated utf8", "\xe7\xb3", R"("\ufffd\ufffd")"},
        {"separator inside cjk", "中\xe2\x80\xa8文", "\"中\\u2028文\""},
        {"surrogate half", "a\xed\xa0\x80", R"("a\ufffd\ufffd\ufffd")"},
        {"long ascii run with quote", "abcdefghijklmnop\"qrstuvwxyz<", R"("abcdefghijklmnop\"qrstuvwxyz\u003c")"},
    };
    for (const auto& c : cases) {
        std::string out;
        wren::json::AppendString(out, c.in);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

// Numbers take the shortest form, with the exponent only for very small or large values.
TEST(JsonDouble, Forms) {
    const std::pair<double, const char*> cases[] = {
        {5, "5"}, {0, "0"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
        {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        wren::json::AppendDouble(out, in);
        EXPECT_EQ(out, want) << in;
    }
}

// Containers take commas between items only.
TEST(JsonWriter, Nesting) {
    wren::json::Writer w;
    w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Bool(true).Null().String("x").EndArray();
    w.Key("c").BeginObject().EndObject().EndObject();
    EXPECT_EQ(w.Take(), R"({"a":1,"b":[true,null,"x"],"c":{}})");
}

}  // namespace
