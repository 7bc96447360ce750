#include "util/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/utf8.hpp"

namespace wren::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
    const char u[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
    out.append(u, sizeof u);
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

uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether any byte of `v` equals `c` (exact as a yes or no, whatever the other bytes).
constexpr uint64_t hasByte(uint64_t v, unsigned char c) {
    const uint64_t x = v ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
}

// The top bit of each byte of `v` that is not plain (ASCII, not control, not one of the
// escaped five), and maybe of bytes after such a byte; zero when all eight are plain.
// Once every byte is below 0x80 (the first term), subtracting 0x20 or 1 from each byte sets
// its top bit exactly where the byte is below 0x20 or zero; a borrow into the next byte
// only follows a byte already caught. '"' and '&' differ only in bit 2, '<' and '>' only
// in bit 1: setting that bit folds each pair into one comparison.
constexpr uint64_t notPlain(uint64_t v) {
    const uint64_t control = v - kOnes * 0x20;
    const uint64_t quoteAmp = ((v | kOnes * 0x04) ^ (kOnes * '&')) - kOnes;
    const uint64_t angle = ((v | kOnes * 0x02) ^ (kOnes * '>')) - kOnes;
    const uint64_t backslash = (v ^ (kOnes * '\\')) - kOnes;
    return (v | control | quoteAmp | angle | backslash) & kHigh;
}

bool plain8(const char* p) { return notPlain(load8(p)) == 0; }

// Whether the 1 to 7 bytes at `p` are all plain, checked as one word without reading past
// them: two overlapping four-byte loads cover 4 to 7 bytes, and bytes 0, n/2 and n-1 cover
// 1 to 3, the rest of the word then filled with a plain byte.
bool plainShort(const char* p, size_t n) {
    uint64_t v;
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        v = a | uint64_t{b} << 32;
    } else {
        const auto at = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        v = (kOnes * 'a' & ~uint64_t{0xFFFFFF}) | at(0) | at(n / 2) << 8 | at(n - 1) << 16;
    }
    return notPlain(v) == 0;
}

// A word that, loaded from memory `phase` bytes into a run of three-byte sequences, holds
// `lead` where the run has a lead byte and `cont` elsewhere; built for either byte order.
constexpr uint64_t threeBytePattern(int phase, unsigned char lead, unsigned char cont) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) {
        const int shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
        v |= uint64_t{(phase + k) % 3 == 0 ? lead : cont} << shift;
    }
    return v;
}

// Nonzero unless the word, loaded `Phase` bytes into a run of three-byte sequences, has the
// run's shape: 1110xxxx leads, 10xxxxxx continuations.
template <int Phase>
constexpr uint64_t shapeMiss(uint64_t w) {
    return (w & threeBytePattern(Phase, 0xF0, 0xC0)) ^ threeBytePattern(Phase, 0xE0, 0x80);
}

// The word's lead bytes, zero elsewhere.
template <int Phase>
constexpr uint64_t leadBytes(uint64_t w) {
    return w & threeBytePattern(Phase, 0xFF, 0x00);
}

// Whether the 24 bytes at `p` are eight three-byte sequences that need no escape: the bulk
// of CJK text, checked in three words where a decoder would take eight steps. The words
// start 0, 8 and 16 bytes into the run, so their leads sit at bytes {0,3,6}, {1,4,7} and
// {2,5}: together all eight, gathered into one word. Of the leads, only E0 (overlong), ED
// (surrogates) and E2 (U+2028/U+2029) can start a sequence that needs an escape; E0 and E2
// differ only in bit 1, so clearing it folds them into one comparison.
bool threeByte24(const char* p) {
    const uint64_t w0 = load8(p), w1 = load8(p + 8), w2 = load8(p + 16);
    if (shapeMiss<0>(w0) | shapeMiss<2>(w1) | shapeMiss<1>(w2)) return false;
    const uint64_t leads = leadBytes<0>(w0) | leadBytes<2>(w1) | leadBytes<1>(w2);
    return !(hasByte(leads & ~(kOnes * 0x02), 0xE0) | hasByte(leads, 0xED));
}

// Past the whole blocks of clean three-byte sequences at `p`. Out of line, so that short
// ASCII texts such as keys do not pay for setting up its constants.
[[gnu::noinline]] const char* skipThreeByteRun(const char* p, const char* end) {
    while (end - p >= 24 && threeByte24(p)) p += 24;
    return p;
}

// Length of the valid sequence at `p` when it is written as it is; 0 when it needs an
// escape: invalid UTF-8, or U+2028/U+2029, which JavaScript reads as line ends.
size_t cleanSequence(const char* p, const char* end) {
    uint32_t cp = 0;
    const size_t n = utf8::DecodeAt(std::string_view(p, static_cast<size_t>(end - p)), 0, cp);
    return n == 0 || cp == 0x2028 || cp == 0x2029 ? 0 : n;
}

// Past the plain ASCII bytes at `p`: sixteen, then eight at a time, then a short rest (most
// keys) as one word, and byte by byte only where some byte needs a look of its own.
const char* skipPlainAscii(const char* p, const char* end) {
    while (end - p >= 16 && (notPlain(load8(p)) | notPlain(load8(p + 8))) == 0) p += 16;
    while (end - p >= 8 && plain8(p)) p += 8;
    if (p < end && end - p < 8 && plainShort(p, static_cast<size_t>(end - p))) return end;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Whether none of the 24 bytes at `p` is ASCII: a cheap first look, so that short runs
// between ASCII words do not pay for the block check.
bool allHigh24(const char* p) { return (load8(p) & load8(p + 8) & load8(p + 16) & kHigh) == kHigh; }

bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Past the clean multi-byte sequences at `p`: up to the next ASCII byte, or to a sequence
// that needs an escape. Whole blocks of CJK where they fit; where one does not, eight
// sequences one by one before blocks are tried again, so that short runs between ASCII
// words and odd sequences inside long runs cost little.
const char* skipMultibyte(const char* p, const char* end) {
    while (p < end && !ascii(*p)) {
        if (end - p >= 24 && allHigh24(p)) {
            if (const char* const q = skipThreeByteRun(p, end); q != p) {
                p = q;
                continue;
            }
        }
        for (int k = 0; k < 8 && p < end && !ascii(*p); ++k) {
            const size_t n = cleanSequence(p, end);
            if (n == 0) return p;
            p += n;
        }
    }
    return p;
}

// The first byte from `p` that needs an escape, or `end`.
const char* skipClean(const char* p, const char* end) {
    while (p < end) {
        if (ascii(*p)) {
            p = skipPlainAscii(p, end);
            if (p < end && ascii(*p)) return p;
        } else {
            p = skipMultibyte(p, end);
            if (p < end && !ascii(*p)) return p;
        }
    }
    return end;
}

// Writes the escape for the byte or sequence at `p`, where skipClean stopped, and returns
// the byte after it. Each byte of invalid UTF-8 becomes one U+FFFD.
const char* writeEscape(std::string& out, const char* p, const char* end) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
        case '"': out.append("\\\"", 2); return p + 1;
        case '\\': out.append("\\\\", 2); return p + 1;
        case '\n': out.append("\\n", 2); return p + 1;
        case '\r': out.append("\\r", 2); return p + 1;
        case '\t': out.append("\\t", 2); return p + 1;
        case '\b': out.append("\\b", 2); return p + 1;
        case '\f': out.append("\\f", 2); return p + 1;
        default: break;
    }
    if (c < 0x80) {
        appendU(out, c);
        return p + 1;
    }
    uint32_t cp = 0;
    const size_t n = utf8::DecodeAt(std::string_view(p, static_cast<size_t>(end - p)), 0, cp);
    if (n == 0) {
        out.append("\\ufffd", 6);
        return p + 1;
    }
    appendU(out, cp);  // U+2028 or U+2029
    return p + n;
}

// Appends `s` quoted, then `suffix`, in one step: for text that needs no escape.
void appendQuoted(std::string& out, std::string_view s, std::string_view suffix) {
    const size_t at = out.size();
    const size_t size = at + 1 + s.size() + 1 + suffix.size();
    // The new size is returned as computed here: g++ 12 hands the callback the grown
    // capacity instead of the size asked for.
    out.resize_and_overwrite(size, [&](char* d, size_t) {
        d += at;
        *d++ = '"';
        if (!s.empty()) std::memcpy(d, s.data(), s.size());
        d += s.size();
        *d++ = '"';
        if (!suffix.empty()) std::memcpy(d, suffix.data(), suffix.size());
        return size;
    });
}

// Appends `s` quoted and escaped, then `suffix`; `stop` is its first byte that needs an escape.
[[gnu::noinline]] void appendEscaped(std::string& out, std::string_view s, const char* stop, std::string_view suffix) {
    // Room for the clean runs, copied without regrowing; escapes make it longer.
    out.reserve(out.size() + s.size() + 2 + suffix.size());
    out += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (true) {
        out.append(p, static_cast<size_t>(stop - p));
        if (stop == end) break;
        p = writeEscape(out, stop, end);
        stop = skipClean(p, end);
    }
    out += '"';
    out += suffix;
}

// Most texts, and nearly all keys, need no escape: found in one pass, written in one copy.
void appendString(std::string& out, std::string_view s, std::string_view suffix) {
    const char* const stop = skipClean(s.data(), s.data() + s.size());
    if (stop == s.data() + s.size()) {
        appendQuoted(out, s, suffix);
    } else {
        appendEscaped(out, s, stop, suffix);
    }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { appendString(out, s, {}); }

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

Writer& Writer::BeginObject() {
    beforeValue();
    Out() += '{';
    ++depth_;
    hasItem_ = false;
    return *this;
}
Writer& Writer::EndObject() {
    Out() += '}';
    --depth_;
    hasItem_ = true;
    return *this;
}
Writer& Writer::BeginArray() {
    beforeValue();
    Out() += '[';
    ++depth_;
    hasItem_ = false;
    return *this;
}
Writer& Writer::EndArray() {
    Out() += ']';
    --depth_;
    hasItem_ = true;
    return *this;
}
Writer& Writer::Key(std::string_view k) {
    beforeValue();
    appendString(Out(), k, ":");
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
