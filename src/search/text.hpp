#pragma once
// The texts the index reads and the snippets it gives back: pure functions, no index.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wren::search {

// The readable text of an HTML body: tags and comments dropped (a block-level tag leaves a
// blank, so words on either side stay apart), script and style contents dropped, character
// references decoded. Invalid UTF-8 becomes U+FFFD.
std::string StripMarkup(std::string_view html);

// Full-width ASCII forms (U+FF01..U+FF5E) become their ASCII letters and the ideographic
// space a blank, so "ＳＰＲＩＮＧ" finds "spring"; control characters become blanks.
// Letter case is folded by the index itself.
std::string FoldWidth(std::string_view text);

// The text with the two marker bytes below made blanks.
std::string WithoutMarkers(std::string_view text);

// A snippet as plain text, with the matched spans as [start, end) offsets in UTF-16 code
// units (what a browser's String indexes), so no markup ever reaches a page unescaped.
struct Snippet {
    std::string text;
    std::vector<std::pair<uint32_t, uint32_t>> marks;
};

// The markers the index puts around matches; neither survives WithoutMarkers, so neither
// can come from a record's own text.
inline constexpr std::string_view kMarkStart = "\x01";
inline constexpr std::string_view kMarkEnd = "\x02";

// Reads the index's snippet: HTML-escaped text with kMarkStart/kMarkEnd around matches;
// spans that touch are joined.
Snippet ReadMarkedSnippet(std::string_view marked);

}  // namespace wren::search
