#include "db/model/json_string.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace wren::model {
namespace {

// What a byte of string contents starts, in the lexer's terms.
enum Class : uint8_t {
    kPlain,      // taken as it is
    kQuote,      // the closing quote
    kBackslash,  // an escape
    kRefused,    // a control character, or a byte no UTF-8 sequence starts with
    kLead2,      // C2..DF: one continuation byte
    kLeadE0,     // E0: A0..BF, then one more
    kLead3,      // E1..EC, EE, EF: two continuation bytes
    kLeadED,     // ED: 80..9F (no encoded surrogates), then one more
    kLeadF0,     // F0: 90..BF, then two more
    kLead4,      // F1..F3: three continuation bytes
    kLeadF4,     // F4: 80..8F (nothing past U+10FFFF), then two more
};

constexpr std::array<Class, 256> kClasses = [] {
    std::array<Class, 256> c{};
    for (int b = 0; b < 256; ++b) {
        Class k = kRefused;
        if (b >= 0x20 && b <= 0x7F) k = kPlain;
        if (b >= 0xC2 && b <= 0xDF) k = kLead2;
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) k = kLead3;
        if (b >= 0xF1 && b <= 0xF3) k = kLead4;
        c[static_cast<size_t>(b)] = k;
    }
    c['"'] = kQuote;
    c['\\'] = kBackslash;
    c[0xE0] = kLeadE0;
    c[0xED] = kLeadED;
    c[0xF0] = kLeadF0;
    c[0xF4] = kLeadF4;
    return c;
}();

using Byte = const unsigned char*;

// The four hexadecimal digits at p, or -1.
int codeUnit(Byte p, Byte end) {
    if (end - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = ascii::HexValue(static_cast<char>(p[i]));
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

bool within(Byte p, Byte end, unsigned char lo, unsigned char hi) { return p < end && *p >= lo && *p <= hi; }

// Whether the 8 bytes at p are all plain: no control character, quote, backslash or byte
// over 0x7F (the common run of ASCII text, skipped a word at a time).
bool plainWord(Byte p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below20 | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) == 0;
}

// The escape after a backslash at p[-1]; the byte after it, or null when refused.
Byte escape(Byte p, Byte end) {
    if (p == end) return nullptr;
    switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return p + 1;
        case 'u': break;
        default: return nullptr;
    }
    const int first = codeUnit(p + 1, end);
    if (first < 0) return nullptr;
    p += 5;
    if (first >= 0xDC00 && first <= 0xDFFF) return nullptr;
    if (first < 0xD800 || first > 0xDBFF) return p;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
    const int second = codeUnit(p + 2, end);
    if (second < 0xDC00 || second > 0xDFFF) return nullptr;
    return p + 6;
}

}  // namespace

std::optional<JsonStringExtent> ScanJsonString(std::string_view from) {
    const Byte begin = reinterpret_cast<Byte>(from.data());
    const Byte end = begin + from.size();
    Byte p = begin;
    bool escaped = false;
    while (true) {
        while (end - p >= 8 && plainWord(p)) p += 8;
        if (p == end) return std::nullopt;
        switch (kClasses[*p]) {
            case kPlain: ++p; break;
            case kQuote: return JsonStringExtent{static_cast<size_t>(p - begin), escaped};
            case kBackslash:
                escaped = true;
                p = escape(p + 1, end);
                if (!p) return std::nullopt;
                break;
            case kRefused: return std::nullopt;
            case kLead2:
                if (!within(p + 1, end, 0x80, 0xBF)) return std::nullopt;
                p += 2;
                break;
            case kLeadE0:
            case kLead3:
            case kLeadED: {
                const Class c = kClasses[*p];
                const unsigned char lo = c == kLeadE0 ? 0xA0 : 0x80, hi = c == kLeadED ? 0x9F : 0xBF;
                if (!within(p + 1, end, lo, hi) || !within(p + 2, end, 0x80, 0xBF)) return std::nullopt;
                p += 3;
                break;
            }
            case kLeadF0:
            case kLead4:
            case kLeadF4: {
                const Class c = kClasses[*p];
                const unsigned char lo = c == kLeadF0 ? 0x90 : 0x80, hi = c == kLeadF4 ? 0x8F : 0xBF;
                if (!within(p + 1, end, lo, hi) || !within(p + 2, end, 0x80, 0xBF) || !within(p + 3, end, 0x80, 0xBF)) {
                    return std::nullopt;
                }
                p += 4;
                break;
            }
        }
    }
}

std::string UnescapeJsonString(std::string_view raw, bool escaped) {
    if (!escaped) return std::string(raw);
    std::string out;
    out.reserve(raw.size());  // an escape never decodes to more bytes than it is written in
    size_t i = 0;
    while (i < raw.size()) {
        const size_t slash = raw.find('\\', i);
        if (slash == raw.npos) {
            out.append(raw, i);
            break;
        }
        out.append(raw, i, slash - i);
        const char e = raw[slash + 1];
        i = slash + 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const Byte p = reinterpret_cast<Byte>(raw.data()) + i;
                const Byte end = reinterpret_cast<Byte>(raw.data()) + raw.size();
                uint32_t cp = static_cast<uint32_t>(codeUnit(p, end));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // ScanJsonString saw the low half follow as \uXXXX.
                    const auto low = static_cast<uint32_t>(codeUnit(p + 6, end));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                utf8::Append(out, cp);
                break;
            }
            default: out += e; break;  // " \ /
        }
    }
    return out;
}

}  // namespace wren::model
