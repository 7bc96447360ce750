#pragma once
// The string reader of request-body binding: finds where a JSON string written in a body ends
// and whether the JSON library would accept it, and turns it into its text in one string
// reserved once. The library's lexer keeps two growing copies of a string while it reads it;
// this reader keeps none, so a long text is held once while it is bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wren::model {

struct JsonStringExtent {
    std::size_t Length = 0;  // bytes of the contents as written, up to the closing quote
    bool Escaped = false;    // they hold a backslash escape
};

// `from` starts just after an opening quote. Empty when the library would refuse the string:
// an unescaped control character, an unknown escape, \u without four hexadecimal digits, a
// lone or unpaired surrogate, ill-formed UTF-8 (as the library's lexer judges it: overlong
// forms, encoded surrogates and code points past U+10FFFF are ill-formed), or no closing quote.
std::optional<JsonStringExtent> ScanJsonString(std::string_view from);

// The text of contents that ScanJsonString accepted (`raw` is their Length bytes), exactly
// as the library decodes them.
std::string UnescapeJsonString(std::string_view raw, bool escaped);

}  // namespace wren::model
