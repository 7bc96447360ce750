#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

struct StringCase {
    const char* name;
    std::string in;
    std::string want;
};

// Strings are escaped as the API fixes them.
TEST(JsonString, Escapes) {
    // A literal split in two ("\xff" "b") ends an escape: each row stays on one line.
    // clang-format off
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
        {"nul, unit separator and delete", std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"backspace and form feed", "\b\f", R"("\b\f")"},
        {"two-byte kept", "\xc3\xa9\xd0\x96", "\"\xc3\xa9\xd0\x96\""},
        {"four-byte kept", "a\xf0\x9f\x98\x80" "b\xf4\x8f\xbf\xbf", "\"a\xf0\x9f\x98\x80" "b\xf4\x8f\xbf\xbf\""},
        {"three-byte edges kept", "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xe2\x80\xa7\xe2\x80\xaa",
         "\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xe2\x80\xa7\xe2\x80\xaa\""},
        {"paragraph separator", "\xe2\x80\xa9x", R"("\u2029x")"},
        {"overlong two-byte", "\xc0\x80\xc1\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"overlong three-byte", "\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"bytes above f4", "\xf5\x80\xf8\xfe", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"lone continuation", "a\x80\xbf", R"("a\ufffd\ufffd")"},
        {"truncated four-byte before text", "\xf0\x9f\x98中", "\"\\ufffd\\ufffd\\ufffd中\""},
        {"lead then ascii", "\xe4" "a\xc3", R"("\ufffda\ufffd")"},
        {"cjk run with escapes", "城市更新项目城市更新项目<城市更新项目\xe4\xb8城市更新项目&",
         "\"城市更新项目城市更新项目\\u003c城市更新项目\\ufffd\\ufffd城市更新项目\\u0026\""},
        {"separator deep in cjk run", "城市更新项目城市更新\xe2\x80\xa8项目", "\"城市更新项目城市更新\\u2028项目\""},
        {"surrogate deep in cjk run", "城市更新项目城市更新\xed\xbf\xbf项目",
         "\"城市更新项目城市更新\\ufffd\\ufffd\\ufffd项目\""},
        {"overlong deep in cjk run", "城市更新项目城市更新\xe0\x80\xaf项目",
         "\"城市更新项目城市更新\\ufffd\\ufffd\\ufffd项目\""},
        {"empty", "", R"("")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string out;
        wren::json::AppendString(out, c.in);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

// The escaping written the obvious way, one byte or one sequence at a time, for comparison.
std::string referenceString(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto u = [](std::string& out, unsigned cp) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    };
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // The reference reads as a table: a line per byte class.
            // clang-format off
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': case '>': case '&': u(out, c); break;
                default:
                    if (c < 0x20) u(out, c); else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0, min = 0;
        if (c >= 0xC0 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
        if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
        if (c >= 0xF0 && c <= 0xF7) { n = 4; cp = c & 0x07; min = 0x10000; }
        // clang-format on
        bool valid = n != 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = cp << 6 | (b & 0x3F);
        }
        valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            u(out, cp);
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out + '"';
}

// Encodes `cp` in `n` bytes, also where that is not valid UTF-8 (overlong, surrogates).
std::string encode(uint32_t cp, int n) {
    std::string out;
    if (n == 1) return std::string(1, static_cast<char>(cp));
    static constexpr unsigned kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(kLead[n] | (cp >> (6 * (n - 1))));
    for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
    return out;
}

// Random texts built from pieces that stress each path: plain and escaped ASCII, valid
// sequences of every length, long CJK runs, the edges of the three-byte range, stray and
// truncated bytes, surrogates, overlong and out-of-range forms.
std::string randomText(std::mt19937_64& rng) {
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    static constexpr uint32_t kEdges[] = {0x800,  0xFFF,  0x1000, 0xD7FF, 0xE000, 0xFFFF,
                                          0x2027, 0x2028, 0x2029, 0x202A, 0x3000, 0xFF0C};
    std::string s;
    const uint32_t pieces = pick(0, 40);
    for (uint32_t i = 0; i < pieces; ++i) {
        // A line per kind of piece.
        // clang-format off
        switch (pick(0, 9)) {
            case 0: for (uint32_t k = pick(1, 20); k > 0; --k) s += static_cast<char>(pick(0x20, 0x7E)); break;
            case 1: s += "\"\\<>&\n\r\t\b\f\x01\x1f\x7f"[pick(0, 12)]; if (pick(0, 9) == 0) s += '\0'; break;
            case 2: s += encode(pick(0x80, 0x7FF), 2); break;
            case 3: for (uint32_t k = pick(1, 30); k > 0; --k) s += encode(pick(0x4E00, 0x9FFF), 3); break;
            case 4: s += encode(kEdges[pick(0, std::size(kEdges) - 1)], 3); break;
            case 5: s += encode(pick(0x10000, 0x10FFFF), 4); break;
            case 6: s += static_cast<char>(pick(0x80, 0xFF)); break;
            case 7: {  // a valid sequence cut short
                const int n = static_cast<int>(pick(2, 4));
                const uint32_t lo[] = {0, 0, 0x80, 0x800, 0x10000}, hi[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
                s += encode(pick(lo[n], hi[n]), n).substr(0, pick(1, n - 1));
                break;
            }
            case 8: {  // forms that decode but are not valid
                switch (pick(0, 3)) {
                    case 0: s += encode(pick(0xD800, 0xDFFF), 3); break;
                    case 1: s += encode(pick(0, 0x7F), 2); break;
                    case 2: s += encode(pick(0, 0x7FF), 3); break;
                    default: s += encode(pick(0x110000, 0x1FFFFF), 4); break;
                }
                break;
            }
            default:  // lead and continuation bytes of the three-byte form in any order
                for (uint32_t k = pick(1, 30); k > 0; --k) s += static_cast<char>(pick(0, 2) == 0 ? pick(0xE0, 0xEF) : pick(0x80, 0xBF));
                // clang-format on
                break;
        }
    }
    return s;
}

// The escaping agrees with the byte-at-a-time reference on random texts of every kind.
TEST(JsonString, MatchesReference) {
    std::mt19937_64 rng(20230920);
    for (int i = 0; i < 20000; ++i) {
        const std::string in = randomText(rng);
        std::string out = "prefix";
        wren::json::AppendString(out, in);
        ASSERT_EQ(out, "prefix" + referenceString(in)) << "case " << i;
    }
}

// Each sequence length decodes to its code point; invalid, overlong, surrogate, out-of-range
// and cut-off sequences give length 0, also when they start inside the text.
TEST(Utf8, DecodeAt) {
    struct Case {
        std::string text;
        size_t at;
        size_t n;
        uint32_t cp;
    };
    // A literal split in two ("\xe4" "a") ends an escape: each row stays on one line.
    // clang-format off
    const Case cases[] = {
        {"a", 0, 1, 'a'}, {"x\xc3\xa9", 1, 2, 0xE9}, {"\xe4\xb8\xad", 0, 3, 0x4E2D},
        {"\xf0\x9f\x98\x80", 0, 4, 0x1F600}, {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF}, {"\xe0\xa0\x80", 0, 3, 0x800},
        {"\xed\x9f\xbf", 0, 3, 0xD7FF}, {"\xee\x80\x80", 0, 3, 0xE000}, {"\xe2\x80\xa8", 0, 3, 0x2028},
        {"\xc1\xbf", 0, 0, 0}, {"\xe0\x9f\xbf", 0, 0, 0}, {"\xf0\x8f\xbf\xbf", 0, 0, 0},
        {"\xed\xa0\x80", 0, 0, 0}, {"\xf4\x90\x80\x80", 0, 0, 0}, {"\xf8\x88\x80\x80\x80", 0, 0, 0},
        {"\x80", 0, 0, 0}, {"\xe4\xb8", 0, 0, 0}, {"ab\xf0\x9f\x98", 2, 0, 0}, {"\xe4" "a\xad", 0, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        uint32_t cp = 0;
        const size_t n = wren::utf8::DecodeAt(c.text, c.at, cp);
        EXPECT_EQ(n, c.n) << testing::PrintToString(c.text);
        if (n != 0) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.text);
        }
    }
}

// Numbers take the shortest form, with the exponent only for very small or large values.
TEST(JsonDouble, Forms) {
    const std::pair<double, const char*> cases[] = {
        {5, "5"},
        {0, "0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {123456789.125, "123456789.125"},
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

// Items are separated at every depth, also after nested and empty containers; values
// outside any container are not.
TEST(JsonWriter, SeparatorsAtEveryDepth) {
    wren::json::Writer w;
    w.BeginArray().BeginObject().EndObject().BeginArray().EndArray().Int(1);
    w.BeginObject().Key("a").BeginArray().BeginArray().Int(2).EndArray().Int(3).EndArray().Key("b").Null().EndObject();
    w.Raw("[4]").RawValue() += "5";
    w.EndArray();
    EXPECT_EQ(w.Take(), R"([{},[],1,{"a":[[2],3],"b":null},[4],5])");

    std::string sink = "x";
    wren::json::Writer top(sink);
    top.Int(1).BeginObject().EndObject().String("s");
    EXPECT_EQ(sink, R"(x1{}"s")");
}

}  // namespace
