/*
 * Puts texts between double quotes so that control bytes, broken UTF-8 and invisible characters
 * show up as escapes. Quote walks its input one decoded character at a time and chooses a short
 * escape, the character itself or a hex escape, while QuoteError adds the case of a null error.
 */
#include "comm/text.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace wren::comm {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Non-ASCII characters that have no visible form: C1 controls, the odd spaces,
// format characters, separators, private use and non-characters. An approximation of
// the Unicode tables that is exact for the texts errors carry.
bool unprintable(uint32_t cp) {
    // The 0xFFFE mask finds the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD ||
           cp == 0x70F || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
           (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF ||
           (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xF0000);
}

void appendHex(std::string& out, uint32_t v, int digits) {
    // Highest digit first, leading zeros kept: 0x7F in 2 digits is shifted by 4, then by 0, and
    // gives "7f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = utf8::DecodeAt(s, i, cp);
        // Only one byte is consumed here, so a valid character right after a broken byte is still
        // decoded.
        if (n == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        i += n;
        // Each `continue` goes on with the outer loop, past the general rules below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
        } else if (cp < 0x80 || !unprintable(cp)) {
            // `i` already stands behind the character, so its bytes begin at i - n.
            out.append(s.substr(i - n, n));
        } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else {
            out += "\\U";
            appendHex(out, cp, 8);
        }
    }
    out += '"';
    return out;
}

std::string QuoteError(const Error* e) { return e ? Quote(e->Text()) : std::string(kNilMarker); }

}  // namespace wren::comm
