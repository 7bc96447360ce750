#include "util/json.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>

#include "util/utf8.hpp"

namespace wren::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

// Bytes that stand for themselves inside a JSON string.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
    return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Whether any byte of `v` equals `c`.
constexpr uint64_t hasByte(uint64_t v, unsigned char c) {
    const uint64_t x = v ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
}

// Whether all eight bytes are plain: ASCII, not control, not one of the escaped five.
bool plain8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (v & kHigh) return false;
    if ((v - kOnes * 0x20) & ~v & kHigh) return false;  // a byte below 0x20
    return !(hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') | hasByte(v, '>') | hasByte(v, '&'));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    out += '"';
    const char* const d = s.data();
    const size_t size = s.size();
    size_t start = 0;
    for (size_t i = 0; i < size;) {
        const auto c = static_cast<unsigned char>(d[i]);
        if (kPlain[c]) {
            ++i;
            while (i + 8 <= size && plain8(d + i)) i += 8;
            continue;
        }
        if ((c & 0xF0) == 0xE0) {  // a run of the common three-byte form (CJK text)
            const size_t runStart = i;
            while (i + 3 <= size) {
                const auto b0 = static_cast<unsigned char>(d[i]);
                const auto b1 = static_cast<unsigned char>(d[i + 1]);
                const auto b2 = static_cast<unsigned char>(d[i + 2]);
                if ((b0 & 0xF0) != 0xE0 || ((b1 | (b2 << 8)) & 0xC0C0) != 0x8080) break;
                const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
                if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x2028 || cp == 0x2029) break;
                i += 3;
            }
            if (i != runStart) continue;
        }
        if (c < 0x80) {
            out.append(d + start, i - start);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: appendU(out, c);
            }
            start = ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = utf8::DecodeAt(s, i, cp);
        if (n == 0) {
            out.append(d + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(d + start, i - start);
            appendU(out, cp);
            start = i + n;
        }
        i += n;
    }
    out.append(d + start, size - start);
    out += '"';
}

void AppendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    const double a = std::fabs(d);
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // "1e-07" -> "1e-7", as the exponent form is written without padding.
    if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!hasItem_.empty()) {
        if (hasItem_.back()) Out() += ',';
        hasItem_.back() = true;
    }
}

Writer& Writer::BeginObject() {
    beforeValue();
    Out() += '{';
    hasItem_.push_back(false);
    return *this;
}
Writer& Writer::EndObject() {
    Out() += '}';
    hasItem_.pop_back();
    return *this;
}
Writer& Writer::BeginArray() {
    beforeValue();
    Out() += '[';
    hasItem_.push_back(false);
    return *this;
}
Writer& Writer::EndArray() {
    Out() += ']';
    hasItem_.pop_back();
    return *this;
}
Writer& Writer::Key(std::string_view k) {
    beforeValue();
    AppendString(Out(), k);
    Out() += ':';
    afterKey_ = true;
    return *this;
}
Writer& Writer::String(std::string_view s) {
    beforeValue();
    AppendString(Out(), s);
    return *this;
}
Writer& Writer::Int(int64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Out().append(buf, r.ptr);
    return *this;
}
Writer& Writer::Uint(uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Out().append(buf, r.ptr);
    return *this;
}
Writer& Writer::Double(double v) {
    beforeValue();
    AppendDouble(Out(), v);
    return *this;
}
Writer& Writer::Bool(bool v) {
    beforeValue();
    Out() += v ? "true" : "false";
    return *this;
}
Writer& Writer::Null() {
    beforeValue();
    Out() += "null";
    return *this;
}
Writer& Writer::Raw(std::string_view j) {
    beforeValue();
    Out() += j;
    return *this;
}

}  // namespace wren::json
