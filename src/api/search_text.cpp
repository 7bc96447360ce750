#include "api/search_text.hpp"

#include "util/utf8.hpp"

namespace wren::api {
namespace {

bool isSpace(uint32_t cp) {
    switch (cp) {
        // The labels of one set on a line, so the set reads at a glance.
        // clang-format off
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
            // clang-format on
    }
}

// The code point that ends at `end` (exclusive), and where it starts; 0 length when invalid.
size_t lastLength(std::string_view s, size_t end, uint32_t& cp) {
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        const size_t at = end - n;
        if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
        return utf8::DecodeAt(s, at, cp) == n ? n : 0;
    }
    return 0;
}

}  // namespace

size_t CountCharacters(std::string_view text) {
    size_t count = 0;
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const size_t n = utf8::DecodeAt(text, i, cp);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string EscapeSearchKey(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 8);
    for (char c : key) {
        switch (c) {
            // The labels of one set on a line, so the set reads at a glance.
            // clang-format off
            case '*': case '+': case '.': case '-': case '?': case '^': case '$': case '[': case ']':
            case '(': case ')': case '{': case '}': case '|': case '\\':
                out += '\\';
                break;
            default:
                break;
                // clang-format on
        }
        out += c;
    }
    return out;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
    size_t begin = 0;
    uint32_t cp = 0;
    while (begin < text.size()) {
        const size_t n = utf8::DecodeAt(text, begin, cp);
        if (n == 0 || !isSpace(cp)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = lastLength(text, end, cp);
        if (n == 0 || !isSpace(cp)) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

}  // namespace wren::api
