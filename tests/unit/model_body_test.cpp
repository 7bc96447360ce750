#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/model/body.hpp"
#include "db/model/json_string.hpp"

namespace {

using namespace wren;
using namespace wren::model;

// What a reading did: each taken member's key and value, then its outcome.
std::string readAll(std::string_view body, bool lexed) {
    std::string seen;
    const MemberTaker take = [&](std::string_view key) -> MemberValue {
        if (key.starts_with("skip")) return {};
        return [&seen, k = std::string(key)](nlohmann::json& v) -> Status {
            seen += k + "=" + v.dump() + "\n";
            if (k == "refuse") return Fail("refused " + k);
            return {};
        };
    };
    const Status st = lexed ? ReadBodyMembersLexed(body, take) : ReadBodyMembers(body, take);
    return seen + (st ? std::string("ok") : "failed: " + st.error().Text());
}

std::string longText(size_t n) {
    std::string s;
    while (s.size() < n) s += "abcdefghij";
    s.resize(n);
    return s;
}

// The binding's string reader and the library's lexer agree on every body: the members
// handed over, their values, and each failure's report word for word.
TEST(ModelBody, SameOutcomeAsTheLibrarysLexer) {
    const std::string kLong = longText(100000);
    const std::vector<std::string> cases = {
        // plain members, escapes of every kind, a surrogate pair and \u0000
        R"({"a":"x","b":"\"\\\/\b\f\n\r\t","c":"\u00e9\u4e2d\ud83d\ude00\u0000"})",
        // UTF-8 at the edges of each form: 2, 3 and 4 bytes, the highest code point
        "{\"a\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}",
        // keys written with escapes match as their text; duplicates are each handed over
        R"({"\u0061":1,"a":2,"a":"three"})",
        // left-out keys and values that are not kept: deeper levels and skipped members
        R"({"skip":"x","o":{"k":"v","$oid":"650a4e2f8b3c1d0e9f7a6b5c","d":{"$oid":"y"}},"arr":["s",{"t":"u"}]})",
        R"({"o":{"\u0024oid":"escaped key"}})",
        // the empty string, and one of one character
        R"({"a":"","b":"c"})",
        // numbers of each kind around strings
        R"({"n":-0,"i":9223372036854775807,"u":18446744073709551615,"f":1.5e300,"s":"x","z":0})",
        // a long text, escaped and not, and a long key
        R"({"a":")" + kLong + R"("})",
        R"({"a":")" + kLong + R"(\n\u4e2d"})",
        R"({")" + kLong + R"(":1,"b":2})",
        // the first value only: what follows is not read, even when malformed
        R"({"a":"x"} {"b":)",
        R"({"a":"x"}garbage)",
        // a taker's failure stops taking, yet malformed JSON later still outranks it
        R"({"refuse":"x","a":"y"})",
        R"({"refuse":"x","a":"y",})",
        // top-level values that are not objects
        R"("a string")",
        R"(["x"])",
        "12",
        "true",
        "null",
        R"(  "x" )",
        // refused strings: bad escapes, \u without four digits, lone and unpaired surrogates
        R"({"a":"\x"})",
        R"({"a":"\u12"})",
        R"({"a":"\u12G4"})",
        R"({"a":"\ud800"})",
        R"({"a":"\ud800\u0041"})",
        R"({"a":"\ud800\\"})",
        R"({"a":"\udc00"})",
        R"({"a":"\ud800x"})",
        R"({"a":"\)",
        // control characters, raw line breaks and tabs inside strings
        "{\"a\":\"x\x01y\"}",
        "{\"a\":\"x\ny\"}",
        "{\"a\":\"x\ty\"}",
        std::string("{\"a\":\"x\0y\"}", 10),
        // ill-formed UTF-8: a lone continuation, overlong forms, encoded surrogates, past U+10FFFF, cut short
        "{\"a\":\"\x80\"}",
        "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"\xC1\xBF\"}",
        "{\"a\":\"\xE0\x9F\xBF\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xF0\x8F\xBF\xBF\"}",
        "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xF5\x80\x80\x80\"}",
        "{\"a\":\"\xFF\"}",
        "{\"a\":\"\xE4\xB8\"}",
        "{\"a\":\"\xE4\xB8",
        // no closing quote, in a key and in a value
        R"({"a":"xyz)",
        R"({"abc)",
        // faults right after strings: the report names the body's own line, column and text
        R"({"title":"abc",x})",
        R"({"title":"abc" x})",
        R"({"title":"abc":1})",
        R"({"title":"abc",})",
        R"({"a":"x"
,"b":"y",
  tru})",
        R"({"a":")" + kLong + R"(",nul})",
        R"({"a":")" + kLong + R"(" "b":1})",
        R"({"a":"x",)"
        "\n"
        R"("b":")" +
            kLong + R"(", "c":"\q"})",
        // a quote right after a number or a sign, and inside a literal
        R"({"a":1"b"})",
        R"({"a":-"b"})",
        R"({"a":tr"b"})",
        R"({"a":1e"b"})",
        // malformed numbers and an overflowing one
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":1e400,"b":"x"})",
        R"({"b":"x","a":-1e400})",
        // deep nesting, closed and not
        "{\"a\":" + std::string(5000, '[') + "\"x\"" + std::string(5000, ']') + "}",
        "{\"a\":" + std::string(5000, '[') + "\"x\"",
        // a byte-order mark, and a broken one
        "\xEF\xBB\xBF{\"a\":\"x\"}",
        "\xEF\xBB{\"a\":\"x\"}",
        // empty bodies
        "",
        " \r\n\t",
    };
    for (const auto& body : cases) {
        EXPECT_EQ(readAll(body, false), readAll(body, true)) << body.substr(0, 200);
    }
}

// A fault after a left-out string is reported in the body's own terms, not the lexer's view.
TEST(ModelBody, ReportAfterAString) {
    EXPECT_EQ(readAll(R"({"title":"abc",x})", false),
              "title=\"abc\"\nfailed: invalid JSON: parse error at line 1, column 16: syntax error while parsing "
              "object key - "
              "invalid literal; last read: '\"abc\",x'; expected string literal");
}

struct ScanCase {
    std::string_view contents;  // after the opening quote
    bool accepted;
    std::string_view text;  // the text, when accepted
};

// The string reader accepts what the library's lexer accepts and decodes it the same way.
TEST(ModelBody, StringReader) {
    const ScanCase cases[] = {
        // ASCII runs longer than a word, ended by the first quote
        {R"(abcdefghijklmnopqrstuvwxyz" "rest")", true, "abcdefghijklmnopqrstuvwxyz"},
        // each short escape
        {R"(\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t"},
        // \u in either case, up to three UTF-8 bytes
        {R"(\u0041\u00E9\u4e2D")", true, "A\xC3\xA9\xE4\xB8\xAD"},
        // a surrogate pair is one code point in four bytes
        {R"(\uD83D\uDE00")", true, "\xF0\x9F\x98\x80"},
        // \u0000 is a character like another
        {R"(a\u0000b")", true, std::string_view("a\0b", 3)},
        // DEL is not a control character for JSON
        {"\x7F\"", true, "\x7F"},
        // a quote inside a word of plain bytes ends there
        {"abc\"defghijk\"", true, "abc"},
        // a byte over 0x7F inside a word is read by its UTF-8 form
        {"abcd\xC3\xA9"
         "fgh\"",
         true,
         "abcd\xC3\xA9"
         "fgh"},
        // no closing quote
        {"abcdefghijklmnop", false, ""},
        // a backslash at the end
        {"ab\\", false, ""},
        // a low surrogate first
        {R"(\uDFFF")", false, ""},
        // a high surrogate followed by another high one
        {R"(\uD800\uD800")", false, ""},
        // a control character after a run of plain words
        {"abcdefgh\x1F\"", false, ""},
        // C0 and C1 start only overlong forms
        {"\xC1\x81\"", false, ""},
        // a lead byte cut short by the quote
        {"\xF0\x9F\x98\"", false, ""},
    };
    for (const auto& c : cases) {
        const std::string_view in = c.contents;
        const auto extent = ScanJsonString(in);
        ASSERT_EQ(extent.has_value(), c.accepted) << in;
        if (!extent) continue;
        EXPECT_EQ(in[extent->Length], '"') << in;
        const std::string text = UnescapeJsonString(in.substr(0, extent->Length), extent->Escaped);
        EXPECT_EQ(text, c.text) << in;
        EXPECT_EQ(extent->Escaped, in.substr(0, extent->Length).find('\\') != in.npos) << in;
    }
}

}  // namespace
