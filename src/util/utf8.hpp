#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wren::utf8 {

// Length of the valid UTF-8 sequence at s[i], with its code point in `cp`; 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included), `cp` then
// unspecified. Each length is decoded on its own path, the three-byte form of CJK text first.
inline size_t DecodeAt(std::string_view s, size_t i, uint32_t& cp) {
    const size_t left = s.size() - i;
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    const auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
    const uint32_t b0 = at(0);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        cp = (b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
        return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (left < 2 || !cont(1)) return 0;
        cp = (b0 & 0x1F) << 6 | (at(1) & 0x3F);
        return cp >= 0x80 ? 2 : 0;
    }
    if ((b0 & 0xF8) == 0xF0) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF, no surrogate).
inline void Append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp <= 0x7FF) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace wren::utf8
