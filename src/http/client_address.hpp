#pragma once
// Who the client is behind balancers. Only a peer named in `http.trustedProxies` is
// believed about the client: through the PROXY protocol's binary header (version 2, as
// HAProxy's `send-proxy-v2` sends it at the start of the connection) and through
// X-Forwarded-For, walked from the right, where each trusted hop appended the address it
// saw; the first address from the right that is not trusted is the client. Anything a
// client writes to the left of that is its own word and ignored. Pure rules, no sockets.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wren::http {

// Addresses and networks ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"), comma-separated.
class ProxyList {
public:
    // Blanks around entries and empty entries are ignored; anything else that is not an
    // address or a network is refused, naming it.
    static Result<ProxyList> Parse(std::string_view text);

    bool Empty() const { return nets_.empty(); }
    // The address as text (IPv4, IPv6, IPv4-mapped IPv6 as its IPv4); false for anything else.
    bool Contains(std::string_view address) const;

private:
    struct Net {
        std::array<uint8_t, 16> bytes{};
        int prefix = 0;
        bool v4 = false;
    };
    std::vector<Net> nets_;
};

// The client of a request that came from `from` (the connection's peer, or the PROXY
// header's source) with these X-Forwarded-For values (every field of the head, in order,
// joined by commas). `from` itself unless it is trusted; then the right-most untrusted
// address; the walk stops at an entry that is not an address, keeping the hop before it.
std::string ForwardedClient(std::string_view from, std::string_view forwardedFor, const ProxyList& trusted);

// Canonical text of an address (IPv4-mapped IPv6 as IPv4), or empty when it is none.
std::string CanonicalAddress(std::string_view text);

// The PROXY protocol version 2 header at the start of what a connection received.
struct ProxyHeader {
    enum class Outcome {
        None,      // not a PROXY header: the bytes are the request itself
        NeedMore,  // the start of one: more bytes are needed to tell
        Bad,       // a PROXY signature with a header that does not hold
        Done,      // a whole header of `length` bytes
    };
    Outcome outcome = Outcome::None;
    size_t length = 0;
    // The client's address for PROXY over TCP/IPv4 or IPv6; empty for LOCAL (the
    // balancer's own health check) and other families: the peer stands.
    std::string source;
};
ProxyHeader ParseProxyV2(std::string_view bytes);

// The signature and fixed part before the addresses, for writers of the header (tests).
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

}  // namespace wren::http
