/*
 * Works out the client's address from the connection's peer, an X-Forwarded-For value and a binary
 * PROXY header. Address text goes through one parser that folds IPv4-mapped IPv6 into IPv4, so
 * both spellings compare equal. The proxy list is parsed once into byte prefixes, which the
 * X-Forwarded-For walk then checks hop by hop. The header parser keeps no state: it is called
 * again with the longer buffer while it asks for more.
 */
#include "http/client_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "util/ascii.hpp"

namespace wren::http {
namespace {

namespace ip = boost::asio::ip;

// The address, IPv4-mapped IPv6 taken as the IPv4 it carries.
bool parseAddress(std::string_view text, ip::address& out) {
    boost::system::error_code ec;
    out = ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (out.is_v6() && out.to_v6().is_v4_mapped()) out = ip::make_address_v4(ip::v4_mapped, out.to_v6());
    return true;
}

// An IPv4 address fills the first four bytes and leaves the rest zero, so bytes alone don't tell
// the families apart; `Net::v4` must be compared too.
std::array<uint8_t, 16> bytesOf(const ip::address& a) {
    std::array<uint8_t, 16> out{};
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        out = a.to_v6().to_bytes();
    }
    return out;
}

// The entries between commas, blanks trimmed, empty ones dropped; from the right when asked.
std::vector<std::string_view> entries(std::string_view text) {
    std::vector<std::string_view> out;
    // `<=` with `comma + 1` ends the loop after the last entry, where `find` gives npos and is
    // clamped to the size. The views point into `text`, which must outlive them.
    for (size_t start = 0; start <= text.size();) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view e = ascii::TrimBlanks(text.substr(start, comma - start));
        if (!e.empty()) out.push_back(e);
        start = comma + 1;
    }
    return out;
}

uint16_t be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

}  // namespace

Result<ProxyList> ProxyList::Parse(std::string_view text) {
    ProxyList list;
    for (std::string_view e : entries(text)) {
        const size_t slash = e.find('/');
        ip::address a;
        if (!parseAddress(e.substr(0, slash), a)) return Fail("http.trustedProxies: not an address: " + std::string(e));
        Net n;
        n.v4 = a.is_v4();
        n.bytes = bytesOf(a);
        const int most = n.v4 ? 32 : 128;
        n.prefix = most;
        if (slash != std::string_view::npos) {
            const std::string_view bits = e.substr(slash + 1);
            const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
            if (ec != std::errc() || end != bits.data() + bits.size() || n.prefix < 0 || n.prefix > most)
                return Fail("http.trustedProxies: not a network: " + std::string(e));
        }
        list.nets_.push_back(n);
    }
    return list;
}

bool ProxyList::Contains(std::string_view address) const {
    ip::address a;
    if (nets_.empty() || !parseAddress(address, a)) return false;
    const auto b = bytesOf(a);
    for (const Net& n : nets_) {
        if (n.v4 != a.is_v4()) continue;
        int left = n.prefix;
        size_t i = 0;
        for (; left >= 8; left -= 8, ++i)
            if (b[i] != n.bytes[i]) break;
        if (left >= 8) continue;
        const auto mask = static_cast<uint8_t>(0xFF00 >> left);
        if (left == 0 || (b[i] & mask) == (n.bytes[i] & mask)) return true;
    }
    return false;
}

std::string CanonicalAddress(std::string_view text) {
    ip::address a;
    return parseAddress(text, a) ? a.to_string() : std::string();
}

std::string ForwardedClient(std::string_view from, std::string_view forwardedFor, const ProxyList& trusted) {
    std::string client(from);
    if (!trusted.Contains(client)) return client;
    const auto hops = entries(forwardedFor);
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const std::string address = CanonicalAddress(*it);
        if (address.empty()) break;
        client = address;
        if (!trusted.Contains(client)) break;
    }
    return client;
}

ProxyHeader ParseProxyV2(std::string_view b) {
    using O = ProxyHeader::Outcome;
    // Compares only the bytes received so far, so a partial signature, or an empty buffer, yields
    // NeedMore rather than None.
    const size_t known = std::min(b.size(), kProxyV2Signature.size());
    if (b.substr(0, known) != kProxyV2Signature.substr(0, known)) return {};
    if (b.size() < 16) return {O::NeedMore};
    const auto verCmd = static_cast<uint8_t>(b[12]);
    const auto family = static_cast<uint8_t>(b[13]);
    // The length field excludes the 16 fixed bytes: a field of 12 gives 28. Bytes after the
    // addresses still count in `length`, so the caller skips them too.
    const size_t length = 16 + be16(b, 14);
    if ((verCmd >> 4) != 2 || (verCmd & 0x0F) > 1) return {O::Bad};
    if (b.size() < length) return {O::NeedMore};
    ProxyHeader h{O::Done, length, {}};
    if ((verCmd & 0x0F) == 0) return h;  // LOCAL: the balancer speaking for itself
    const std::string_view body = b.substr(16, length - 16);
    switch (family >> 4) {
        case 0x1: {
            if (body.size() < 12) return {O::Bad};
            ip::address_v4::bytes_type a;
            std::copy(body.begin(), body.begin() + 4, a.begin());
            h.source = ip::address_v4(a).to_string();
            break;
        }
        case 0x2: {
            if (body.size() < 36) return {O::Bad};
            ip::address_v6::bytes_type a;
            std::copy(body.begin(), body.begin() + 16, a.begin());
            h.source = CanonicalAddress(ip::address_v6(a).to_string());
            break;
        }
        default: break;  // unspecified or a local socket: the peer stands
    }
    return h;
}

}  // namespace wren::http
