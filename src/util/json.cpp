#include "util/json.hpp"

#include <charconv>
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

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(s, start, i - start);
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
            out.append(s, start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(s, start, i - start);
            appendU(out, cp);
            start = i + n;
        }
        i += n;
    }
    out.append(s, start, s.size() - start);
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
