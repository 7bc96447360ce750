/*
 * Reads integers and folds case without depending on the locale. Both parsers strip one sign with
 * splitSign and hand the remaining digits and a base to magnitudeToInt, which alone decides
 * between Ok, NotInteger and OutOfRange.
 */
#include "conf/text.hpp"

#include <charconv>
#include <limits>

namespace wren::conf {
namespace {

struct Signed {
    bool negative = false;
    std::string_view digits;
};

Signed splitSign(std::string_view text) {
    Signed s{false, text};
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        s.negative = text[0] == '-';
        s.digits.remove_prefix(1);
    }
    return s;
}

ParsedInt magnitudeToInt(bool negative, std::string_view digits, int base) {
    if (digits.empty()) return {};
    uint64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
    // Checked before the range because from_chars consumes all matching digits even on overflow:
    // an overlong number followed by "x" is NotInteger, not OutOfRange. A second sign also stops
    // here, since an unsigned target accepts none.
    if (ptr != end) return {};
    constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
    // The negative side reaches one further: 9223372036854775808 fits only with a minus.
    if (ec == std::errc::result_out_of_range || magnitude > maxPositive + (negative ? 1 : 0)) {
        return {IntText::OutOfRange, 0};
    }
    if (ec != std::errc{}) return {};
    // Negate in unsigned arithmetic so that the minimum value does not overflow.
    const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    return {IntText::Ok, static_cast<int64_t>(bits)};
}

}  // namespace

ParsedInt ParseInteger(std::string_view text) {
    const Signed s = splitSign(text);
    const std::string_view d = s.digits;
    // A bare "0x" is too short for this branch and ends as NotInteger in the octal one.
    if (d.size() > 2 && d[0] == '0') {
        switch (d[1]) {
            case 'x':
            case 'X': return magnitudeToInt(s.negative, d.substr(2), 16);
            case 'o':
            case 'O': return magnitudeToInt(s.negative, d.substr(2), 8);
            case 'b':
            case 'B': return magnitudeToInt(s.negative, d.substr(2), 2);
            default: break;
        }
    }
    // "010" gives 8 and "08" is NotInteger, while a lone "0" is read as decimal.
    if (d.size() > 1 && d[0] == '0') return magnitudeToInt(s.negative, d.substr(1), 8);
    return magnitudeToInt(s.negative, d, 10);
}

ParsedInt ParseDecimal(std::string_view text) {
    const Signed s = splitSign(text);
    return magnitudeToInt(s.negative, s.digits, 10);
}

std::string FoldCase(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

}  // namespace wren::conf
