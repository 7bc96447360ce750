#pragma once
// Integer texts as the configuration reads them.
#include <cstdint>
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

}  // namespace wren::conf
