/*
 * Converts URL, cookie, header and HTML text between its raw and encoded forms, byte by byte. The
 * functions share no state, and any string they give back is a copy, so it may outlive the view it
 * came from. Unescape wraps UnescapeInto, and ParseQuery splits its input first and decodes each
 * half afterwards. IsCleanPath answers, without building a string, whether CleanPath would change
 * a path, so a change to the rules of one has to be made in the other too.
 */
#include "http/url.hpp"

#include "util/ascii.hpp"

namespace wren::http::url {

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    if (!UnescapeInto(out, s, plusIsSpace)) return std::nullopt;
    return out;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". `s` must not point into `out`, which is
// cleared before `s` is read. After a false return `out` still holds what was decoded before the
// bad escape.
bool UnescapeInto(std::string& out, std::string_view s, bool plusIsSpace) {
    out.clear();
    if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos)) {
        out.assign(s);
        return true;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must be there: for "%4" i + 2 equals the size 2 and the escape is cut
            // short, while "%41" has size 3 and passes.
            if (i + 2 >= s.size()) return false;
            const int hi = ascii::HexValue(s[i + 1]);
            const int lo = ascii::HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

std::string EscapePath(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, written
        // "%C3". A negative char would index outside the table.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        // Moves on before the checks below, so that a `continue` cannot meet the same pair again.
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // A ";" separator is ambiguous between parsers; such pairs are dropped.
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        const size_t eq = part.find('=');
        // Decoding after the split keeps escaped separators as text: "a=b%26c" gives the value
        // "b&c". Without "=" the whole part is the key and the value is empty.
        auto key = Unescape(part.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : Unescape(part.substr(eq + 1), true);
        if (!key || !value) continue;
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

std::optional<std::string> FindCookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semi = header.find(';');
        std::string_view part = ascii::TrimBlanks(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        const size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        // The name must match exactly, case included, and the first match wins.
        if (ascii::TrimBlanks(part.substr(0, eq)) != name) continue;
        std::string_view value = ascii::TrimBlanks(part.substr(eq + 1));
        // The size check keeps a single quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool IsCleanPath(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p.size() == 1) return true;
    // CleanPath drops a final slash, so "/a/" is not clean; "/" alone was accepted above.
    if (p.back() == '/') return false;
    for (size_t i = 0; i < p.size();) {
        // p[i] is a slash; look at the segment after it.
        size_t j = p.find('/', i + 1);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view seg = p.substr(i + 1, j - i - 1);
        if (seg.empty() || seg == "." || seg == "..") return false;
        i = j;
    }
    return true;
}

std::string CleanPath(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view seg = p.substr(i, j - i);
        if (seg == "..") {
            // At the root there is nothing to take away, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto seg : parts) {
        out += '/';
        out += seg;
    }
    if (out.empty()) out.push_back('/');
    return out;
}

void AppendLogSafe(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable; a newline becomes
        // \x0a.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each input character is looked at once, so the "&" of a reference just added is not escaped
    // again.
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The next letter is a capital only right after "-", so "X-REAL-ip" becomes "X-Real-Ip".
        upper = c == '-';
    }
    return out;
}

}  // namespace wren::http::url
