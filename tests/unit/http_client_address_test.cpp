// Who the client is behind trusted balancers: the trusted list, the X-Forwarded-For walk
// and the PROXY protocol's binary header.
#include <gtest/gtest.h>

#include "http/client_address.hpp"

namespace wren::http {
namespace {

// A parse error is reported as a non-fatal failure with its text, and the caller goes on with a
// default-built list, so further mismatches may follow from that first one.
ProxyList list(std::string_view text) {
    auto l = ProxyList::Parse(text);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : ProxyList{};
}

TEST(TrustedProxies, Membership) {
    const ProxyList l = list(" 127.0.0.1, 10.0.0.0/8,,192.168.4.0/22, ::1 , fd00::/8");
    struct Row {
        const char* address;
        bool trusted;
    } rows[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"10.200.3.4", true},
        {"11.0.0.1", false},
        {"192.168.7.255", true},
        {"192.168.8.0", false},
        {"::1", true},
        {"fd12::5", true},
        {"fe80::1", false},
        {"::ffff:10.1.2.3", true},  // an IPv4-mapped IPv6 peer is its IPv4
        {"not-an-address", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(l.Contains(r.address), r.trusted) << r.address;
    EXPECT_TRUE(list("0.0.0.0/0").Contains("203.0.113.9")) << "a zero prefix holds every IPv4 address";
    EXPECT_FALSE(list("0.0.0.0/0").Contains("2001:db8::1")) << "but no IPv6 one";
    // Empty text is a valid list with no entries, not a parse error, which the helper would
    // report.
    EXPECT_TRUE(list("").Empty());
}

TEST(TrustedProxies, RefusedEntries) {
    // One fault each: a prefix past 32 or 128 bits, a prefix without digits or with a letter after
    // them, a host name, and an address of three parts.
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "::1/129", "balancer.local", "10.0.0"}) {
        auto l = ProxyList::Parse(bad);
        // Must be the fatal form: error() is read next and exists only when the parse failed.
        ASSERT_FALSE(l) << bad;
        EXPECT_NE(l.error().Text().find(bad), std::string::npos) << l.error().Text();
    }
}

// The right-most address that is not a trusted hop; nothing to the left of it counts.
TEST(TrustedProxies, ForwardedForWalk) {
    const ProxyList l = list("127.0.0.1, 10.0.0.0/8");
    struct Row {
        const char* claim;
        const char* from;
        // The header's value; empty stands for a request without one.
        const char* xff;
        const char* client;
    } rows[] = {
        {"an untrusted peer is the client whatever it sends", "203.0.113.5", "198.51.100.1", "203.0.113.5"},
        {"a trusted peer without the header is the client", "127.0.0.1", "", "127.0.0.1"},
        {"one hop", "127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"a client's own entries left of the real one are ignored", "127.0.0.1", "1.2.3.4, 198.51.100.1",
         "198.51.100.1"},
        {"trusted hops are skipped from the right", "127.0.0.1", "198.51.100.1, 10.0.0.7, 10.0.0.8", "198.51.100.1"},
        {"every entry trusted: the left-most", "127.0.0.1", "10.0.0.9, 10.0.0.8", "10.0.0.9"},
        {"an entry that is no address stops the walk at the hop before", "127.0.0.1", "198.51.100.1, junk, 10.0.0.8",
         "10.0.0.8"},
        {"blanks and empty entries", "127.0.0.1", " , 198.51.100.1 ,", "198.51.100.1"},
        {"IPv6 and mapped entries", "::ffff:127.0.0.1", "2001:db8::7", "2001:db8::7"},
        {"a port is no address", "127.0.0.1", "198.51.100.1:4000", "127.0.0.1"},
    };
    for (const auto& r : rows) EXPECT_EQ(ForwardedClient(r.from, r.xff, l), r.client) << r.claim;
}

// Builds a binary header whose length field counts the addresses and TLVs but not the 16 fixed
// bytes before them. Nothing is checked, so rows can pair a family with addresses too short for
// it.
std::string proxyV2(uint8_t verCmd, uint8_t family, std::string addresses, std::string tlvs = {}) {
    std::string h(kProxyV2Signature);
    const size_t len = addresses.size() + tlvs.size();
    // Version in the high four bits, command in the low four: 0x21 is version 2 with PROXY, 0x20
    // is version 2 with LOCAL.
    h += static_cast<char>(verCmd);
    h += static_cast<char>(family);
    // The length goes high byte first: 12 is sent as 00 0C.
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xFF);
    return h + addresses + tlvs;
}

TEST(ProxyProtocol, HeaderParse) {
    using O = ProxyHeader::Outcome;
    const std::string v4 = proxyV2(0x21, 0x11, std::string("\xC6\x33\x64\x07\x7F\x00\x00\x01\x9C\x40\x00\x50", 12));
    // Two 16-byte addresses and two 2-byte ports make 36. Only the source, 2001:db8::9, is filled
    // in.
    std::string v6addr(36, '\0');
    v6addr[0] = '\x20';
    v6addr[1] = '\x01';
    v6addr[2] = '\x0d';
    v6addr[3] = '\xb8';
    v6addr[15] = '\x09';
    const std::string v6 = proxyV2(0x21, 0x21, v6addr);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    struct Row {
        const char* claim;
        std::string bytes;
        O outcome;
        // Where the header ends and the request begins: 16 + 12 = 28 for IPv4, 16 + 36 = 52 for
        // IPv6, and 32 with four bytes of TLV.
        size_t length;
        // Empty on a Done row when the header names no client and the peer's address stands.
        std::string source;
    } rows[] = {
        {"a plain request", request, O::None, 0, ""},
        {"nothing yet", "", O::NeedMore, 0, ""},
        {"part of the signature", v4.substr(0, 7), O::NeedMore, 0, ""},
        {"the fixed part cut short", v4.substr(0, 14), O::NeedMore, 0, ""},
        {"the addresses cut short", v4.substr(0, 20), O::NeedMore, 0, ""},
        {"PROXY over TCP/IPv4, the request behind it", v4 + request, O::Done, 28, "198.51.100.7"},
        {"PROXY over TCP/IPv6", v6, O::Done, 52, "2001:db8::9"},
        {"TLVs after the addresses are skipped", proxyV2(0x21, 0x11, v4.substr(16), std::string("\x04\x00\x01x", 4)),
         O::Done, 32, "198.51.100.7"},
        {"LOCAL: the balancer's own check, the peer stands", proxyV2(0x20, 0x00, ""), O::Done, 16, ""},
        {"an unspecified family keeps the peer", proxyV2(0x21, 0x00, ""), O::Done, 16, ""},
        {"version 1 in a version 2 signature", proxyV2(0x11, 0x11, v4.substr(16)), O::Bad, 0, ""},
        {"an unknown command", proxyV2(0x22, 0x11, v4.substr(16)), O::Bad, 0, ""},
        {"IPv4 addresses too short", proxyV2(0x21, 0x11, std::string(8, '\1')), O::Bad, 0, ""},
        {"IPv6 addresses too short", proxyV2(0x21, 0x21, std::string(12, '\1')), O::Bad, 0, ""},
        {"a text header is no version 2 header", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", O::None, 0, ""},
    };
    for (const auto& r : rows) {
        const ProxyHeader h = ParseProxyV2(r.bytes);
        EXPECT_EQ(h.outcome, r.outcome) << r.claim;
        // Length and source are compared for complete headers only; in the other rows they are
        // fillers.
        if (r.outcome != O::Done) continue;
        EXPECT_EQ(h.length, r.length) << r.claim;
        EXPECT_EQ(h.source, r.source) << r.claim;
    }
}

}  // namespace
}  // namespace wren::http
