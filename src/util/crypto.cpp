/*
 * Computes SHA-256 digests, HMACs and random bytes through OpenSSL, and converts bytes to and from
 * hex and two Base64 forms. The functions keep no state between calls; only Sha256Stream does,
 * collecting input in its own context from one Final to the next. The URL-safe Base64 code is
 * written out here and shares one alphabet between encoder and decoder, while the standard form
 * checks the text's shape first and leaves the conversion to OpenSSL. Decoders answer malformed
 * text with nullopt, whereas a failed random source or digest context throws.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace wren::crypto {

namespace {
// HMAC writes the full output of `md` into `out` without knowing its size, so Digest must be at
// least as long as that output: 32 bytes for SHA-256, 20 for SHA-1.
template <class Digest>
Digest hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    // A zero-length key still needs a valid pointer.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    return out;
}
}  // namespace

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
    return hmac<Sha256Digest>(EVP_sha256(), key, data);
}

Sha256Digest Sha256(std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

struct Sha256Stream::State {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

// Both the allocation and the first init are checked here, so a constructed stream is ready for
// Update.
Sha256Stream::Sha256Stream() : st_(std::make_unique<State>()) {
    if (!st_->ctx || EVP_DigestInit_ex(st_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("crypto: SHA-256 context");
}
// Defined here, where State is complete; its Free deleter then releases the context.
Sha256Stream::~Sha256Stream() = default;
// The source gives up its State, so it must be assigned a new stream before Update or Final is
// called on it again.
Sha256Stream::Sha256Stream(Sha256Stream&& o) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& o) noexcept = default;

void Sha256Stream::Update(std::string_view data) {
    if (!data.empty()) EVP_DigestUpdate(st_->ctx.get(), data.data(), data.size());
}

Sha256Digest Sha256Stream::Final() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(st_->ctx.get(), out.data(), &len);
    // Finishing leaves the context unusable for more input; starting it anew lets the same object
    // hash another message.
    EVP_DigestInit_ex(st_->ctx.get(), EVP_sha256(), nullptr);
    return out;
}

std::string Hex(const Sha256Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (unsigned char b : d) {
        // High half first, so byte 0x0f gives "0f" and a digest always gives 64 characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Sha1Digest HmacSha1(std::string_view key, std::string_view data) { return hmac<Sha1Digest>(EVP_sha1(), key, data); }

// Lengths are compared openly; for equal lengths the time doesn't depend on where the first
// difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Without a working random source no secret can be made; nothing sensible goes on.
        throw std::runtime_error("the system random source failed");
    }
    return out;
}

namespace {
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeUrlTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    // Stops at 64 to leave out the array's closing NUL, which stays -1 like every other character
    // outside the alphabet. 'A' maps to 0 and '_' to 63.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kUrlTable = makeUrlTable();
}  // namespace

std::string Base64UrlEncode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Through unsigned char, since a negative char would sign-extend and spill ones over the
    // neighbouring bytes in `v`.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kUrlAlphabet[(v >> 18) & 63];
        out += kUrlAlphabet[(v >> 12) & 63];
        out += kUrlAlphabet[(v >> 6) & 63];
        out += kUrlAlphabet[v & 63];
    }
    // A tail of one byte gives two characters and a tail of two gives three, with zero bits
    // filling the last and no '=' added: "A" becomes "QQ", "AB" becomes "QUI".
    const size_t rest = data.size() - i;
    if (rest == 1) {
        const uint32_t v = byte(i) << 16;
        out += kUrlAlphabet[(v >> 18) & 63];
        out += kUrlAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kUrlAlphabet[(v >> 18) & 63];
        out += kUrlAlphabet[(v >> 12) & 63];
        out += kUrlAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text, Base64Error* err) {
    size_t n = text.size();
    // Padding is accepted only as the tail of a complete 4-character group.
    size_t pad = 0;
    while (pad < 2 && n > 0 && text[n - 1] == '=') {
        --n;
        ++pad;
    }
    // "QQ==" passes with n = 2 and pad = 2; "QQ=" makes 3 and is refused at offset 2. Text without
    // any padding skips this test.
    if (pad > 0 && (n + pad) % 4 != 0) {
        if (err) err->offset = n;
        return std::nullopt;
    }
    // One character left over carries 6 bits, too few for a byte.
    if (n % 4 == 1) {
        if (err) err->offset = n;
        return std::nullopt;
    }
    std::string out;
    out.reserve(n / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        const int v = kUrlTable[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            if (err) err->offset = i;
            return std::nullopt;
        }
        // Older bits fall off the top of `acc` harmlessly: at most 12 low bits are still unread.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, as a strict decoder requires.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused at its
        // last character, so two texts can't decode to the same bytes.
        if (err) err->offset = n - 1;
        return std::nullopt;
    }
    return out;
}

std::string Base64StdEncode(std::string_view data) {
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    text.resize(static_cast<size_t>(std::max(n, 0)));
    return text;
}

std::optional<std::string> Base64StdDecode(std::string_view text) {
    const bool shaped = text.size() % 4 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '+' || c == '/' || c == '=';
                        });
    const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Any '=' before the counted tail is refused, as in "Q=Q=", where pad is 1 but the first '='
    // is at 1, below 3. Without '=', find gives npos and the test passes.
    if (!shaped || text.find('=') < text.size() - pad) return std::nullopt;
    std::string data(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and taking off pad =
    // 2 leaves the one real byte.
    data.resize(static_cast<size_t>(n) - pad);
    return data;
}

}  // namespace wren::crypto
