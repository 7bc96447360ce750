#pragma once
// Texts as the configuration reads them: integers, and names folded to lower case.
#include <cstdint>
#include <string>
#include <string_view>

namespace wren::conf {

enum class IntText { Ok, NotInteger, OutOfRange };

struct ParsedInt {
    IntText state = IntText::NotInteger;
    int64_t value = 0;
};

// An optional sign, then decimal digits, or digits after a 0x, 0o or 0b prefix
// (either letter case), or octal digits after a leading 0.
ParsedInt ParseInteger(std::string_view text);

// An optional sign and decimal digits only (leading zeros included).
ParsedInt ParseDecimal(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string FoldCase(std::string text);

}  // namespace wren::conf
