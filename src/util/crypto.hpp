#pragma once
// The OpenSSL fence for small primitives: MACs, constant-time comparison, random bytes,
// and the base64 forms that go with them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wren::crypto {

using Sha256Digest = std::array<unsigned char, 32>;
using Sha1Digest = std::array<unsigned char, 20>;

Sha256Digest HmacSha256(std::string_view key, std::string_view data);
Sha256Digest Sha256(std::string_view data);
// SHA-256 of bytes given piece by piece, as a body arrives: nothing is held but the state.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&& o) noexcept;
    Sha256Stream& operator=(Sha256Stream&& o) noexcept;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void Update(std::string_view data);
    // The digest of everything given; the stream starts over empty.
    Sha256Digest Final();

private:
    struct State;
    std::unique_ptr<State> st_;
};

// Lower-case hexadecimal of a digest.
std::string Hex(const Sha256Digest& d);
Sha1Digest HmacSha1(std::string_view key, std::string_view data);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);

// Base64 with the URL alphabet and no padding.
std::string Base64UrlEncode(std::string_view data);

// Decodes base64 with the URL alphabet; trailing "=" padding is accepted but not required.
// On failure gives the offset of the first byte that cannot be decoded.
struct Base64Error {
    size_t offset;
};
std::optional<std::string> Base64UrlDecode(std::string_view text, Base64Error* err = nullptr);

// Standard base64 (the "+/" alphabet) with padding.
std::string Base64StdEncode(std::string_view data);
// Decodes standard base64 with its padding; none for text of another shape.
std::optional<std::string> Base64StdDecode(std::string_view text);

}  // namespace wren::crypto
