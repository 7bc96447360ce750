/*
 * Turns HTML into plain text, normalises characters, and turns marked-up snippets back into text
 * with match offsets. StripMarkup hops from one '<' to the next: appendText copies what lies
 * between and decodes references, skipRawText jumps over script and style contents, and validUtf8
 * checks the finished result. The functions share no state and work in one forward pass, each loop
 * step using up at least one byte, so malformed input can't stall them. Order matters in one
 * place: text must lose its marker bytes before matches are marked, because ReadMarkedSnippet
 * takes each such byte for the edge of a span.
 */
#include "search/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace wren::search {
namespace {

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. The casts are needed since std::tolower is undefined for negative char values, which bytes
// from 0x80 up can be.
bool equalsFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Tags after which the text reads as a new line or cell: words on either side stay apart.
constexpr std::array<std::string_view, 28> kBlockTags = {
    "address", "article", "aside", "blockquote", "br",      "dd",    "div", "dl", "dt",     "figcaption",
    "figure",  "footer",  "h1",    "h2",         "h3",      "h4",    "h5",  "h6", "header", "hr",
    "li",      "ol",      "p",     "pre",        "section", "table", "td",  "tr"};

bool isBlockTag(std::string_view name) {
    return std::any_of(kBlockTags.begin(), kBlockTags.end(), [&](std::string_view t) { return equalsFolded(t, name); });
}

struct NamedReference {
    std::string_view name;
    uint32_t cp;
};
// Names are compared exactly, so "&AMP;" stays as written. "nbsp" yields U+00A0, not an ASCII
// blank.
constexpr std::array<NamedReference, 12> kNamed = {{{"amp", '&'},
                                                    {"lt", '<'},
                                                    {"gt", '>'},
                                                    {"quot", '"'},
                                                    {"apos", '\''},
                                                    {"nbsp", 0xA0},
                                                    {"ensp", 0x2002},
                                                    {"emsp", 0x2003},
                                                    {"mdash", 0x2014},
                                                    {"ndash", 0x2013},
                                                    {"hellip", 0x2026},
                                                    {"middot", 0xB7}}};

// The character reference at html[i] ('&'), decoded into `out`; the bytes it took, 0 if none.
size_t decodeReference(std::string_view html, size_t i, std::string& out) {
    const size_t semi = html.find(';', i + 1);
    // The limit leaves at most 11 characters between '&' and ';', so a lone '&' in prose doesn't
    // pair with a distant semicolon. The longest name here, "hellip", needs 6.
    if (semi == std::string_view::npos || semi - i > 12) return 0;
    const std::string_view body = html.substr(i + 1, semi - i - 1);
    if (body.size() > 1 && body[0] == '#') {
        uint32_t cp = 0;
        const bool hex = body[1] == 'x' || body[1] == 'X';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        for (char ch : digits) {
            const int v = hex ? ascii::HexValue(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
            // Testing cp before it is multiplied keeps it within 32 bits. "&#x110000;" passes the
            // limit only with its last digit and becomes U+FFFD below; "&#x1100000;" has one more
            // digit to go, so it returns 0 and stays as text.
            if (v < 0 || cp > 0x10FFFF) return 0;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        utf8::Append(out, cp);
        return semi - i + 1;
    }
    for (const NamedReference& r : kNamed) {
        if (body == r.name) {
            utf8::Append(out, r.cp);
            return semi - i + 1;
        }
    }
    return 0;
}

// Appends html's text bytes from `from` to `to`, references decoded.
void appendText(std::string_view html, size_t from, size_t to, std::string& out) {
    for (size_t i = from; i < to;) {
        if (html[i] == '&') {
            // Cutting html at `to` stops the search for ';' from running into the next tag, while
            // i stays a valid index because the cut starts at 0. On 0 the '&' is copied as an
            // ordinary character.
            if (const size_t n = decodeReference(html.substr(0, to), i, out)) {
                i += n;
                continue;
            }
        }
        out += html[i++];
    }
}

// Gives "p" for both "<p class=x>" and "</p>", so closing block tags separate words too. For
// "<!DOCTYPE html>" the name is empty, which matches no tag.
std::string_view tagName(std::string_view tag) {
    size_t start = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
    size_t end = start;
    while (end < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[end])) != 0)) ++end;
    return tag.substr(start, end - start);
}

// Where the closing tag of a raw-text element (script, style) ends, or the end of html.
size_t skipRawText(std::string_view html, size_t from, std::string_view name) {
    for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
        if (equalsFolded(html.substr(i + 2, name.size()), name)) {
            const size_t close = html.find('>', i);
            return close == std::string_view::npos ? html.size() : close + 1;
        }
    }
    // With no closing tag, the rest of the document counts as script or style and is dropped.
    return html.size();
}

// Replaces invalid UTF-8 by U+FFFD, so the index and the snippets only ever see text.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = utf8::DecodeAt(s, i, cp);
        if (n == 0) {
            utf8::Append(out, 0xFFFD);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string StripMarkup(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        const size_t lt = html.find('<', i);
        // Decoded text goes to out and is never scanned again, so "&lt;b&gt;" ends up as the
        // visible text "<b>" instead of being dropped as a tag.
        appendText(html, i, lt == std::string_view::npos ? html.size() : lt, out);
        if (lt == std::string_view::npos) break;
        if (html.substr(lt, 4) == "<!--") {
            const size_t end = html.find("-->", lt + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            out += ' ';
            continue;
        }
        // A '<' that opens no tag ("a < b") is text.
        const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
        if (std::isalpha(static_cast<unsigned char>(next)) == 0 && next != '/' && next != '!') {
            out += '<';
            i = lt + 1;
            continue;
        }
        const size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) break;  // an unfinished tag at the end is dropped
        const std::string_view tag = html.substr(lt, gt - lt + 1);
        const std::string_view name = tagName(tag);
        i = gt + 1;
        // tag[1] exists, since a character after '<' was checked above. Closing tags are excluded
        // so that a stray "</script>" doesn't swallow the text after it.
        if (tag[1] != '/' && (equalsFolded(name, "script") || equalsFolded(name, "style"))) {
            i = skipRawText(html, i, name);
            out += ' ';
        } else if (isBlockTag(name)) {
            out += ' ';
        }
    }
    // Checked last, because dropping an inline tag can bring together bytes that were apart in
    // html.
    return validUtf8(out);
}

// A full-width letter shrinks from three bytes to one and an invalid byte grows to three, so byte
// offsets in the result don't fit the original. Newlines are the one control character kept.
std::string FoldWidth(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = utf8::DecodeAt(text, i, cp);
        if (n == 0) {
            utf8::Append(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0xFF01 && cp <= 0xFF5E) {
            // Both ranges run in the same order, so a fixed shift is enough: U+FF21 gives 0x21 +
            // 0x20 = 0x41, 'A'.
            out += static_cast<char>(cp - 0xFF01 + 0x21);
        } else if (cp == 0x3000 || (cp < 0x20 && cp != '\n') || cp == 0x7F) {
            out += ' ';
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Bytes below 0x80 never occur inside a multi-byte UTF-8 character, so replacing single bytes
// can't damage one, and the length stays the same.
std::string WithoutMarkers(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch == kMarkStart[0] || ch == kMarkEnd[0]) ch = ' ';
    return out;
}

Snippet ReadMarkedSnippet(std::string_view marked) {
    // The index escapes exactly these for HTML; the text itself never held a marker.
    constexpr std::array<std::pair<std::string_view, char>, 4> kEscapes = {
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}};
    Snippet s;
    s.text.reserve(marked.size());
    uint32_t units = 0;  // UTF-16 code units written so far
    uint32_t start = 0;
    bool open = false;
    for (size_t i = 0; i < marked.size();) {
        if (marked.substr(i, kMarkStart.size()) == kMarkStart) {
            start = units;
            open = true;
            i += kMarkStart.size();
            continue;
        }
        if (marked.substr(i, kMarkEnd.size()) == kMarkEnd) {
            // Adjacent matches (the characters of a Chinese word) read as one span.
            if (open && units > start) {
                // Two marked characters in a row give (0,1), then a span starting at 1; as the
                // last mark ends there, it is stretched to (0,2).
                if (!s.marks.empty() && s.marks.back().second == start) s.marks.back().second = units;
                else s.marks.emplace_back(start, units);
            }
            open = false;
            i += kMarkEnd.size();
            continue;
        }
        if (marked[i] == '&') {
            const auto* e = std::find_if(kEscapes.begin(), kEscapes.end(), [&](const auto& esc) {
                return marked.substr(i, esc.first.size()) == esc.first;
            });
            if (e != kEscapes.end()) {
                // Five bytes of "&amp;" count as one unit, since marks refer to the decoded text.
                // Skipping the whole escape decodes it just once: "&amp;lt;" becomes "&lt;", not
                // '<'.
                s.text += e->second;
                ++units;
                i += e->first.size();
                continue;
            }
        }
        uint32_t cp = 0;
        size_t n = utf8::DecodeAt(marked, i, cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        s.text.append(marked.substr(i, n));
        // Characters from U+10000 up take a surrogate pair in UTF-16: an emoji such as U+1F600
        // moves later offsets by 2, though it is four bytes here.
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    // A match still open when the snippet ends is closed at the end of the text.
    if (open && units > start) s.marks.emplace_back(start, units);
    return s;
}

}  // namespace wren::search
