// The outgoing client's TLS: a peer whose certificate no system root signed is refused
// before anything is sent.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <fmt/format.h>

#include <thread>

#include "../support/temp_dir.hpp"
#include "relay/http_client.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
namespace net = boost::asio;

namespace {

// A TLS listener with a self-signed certificate for "localhost", taking one handshake.
class SelfSignedPeer {
public:
    // Leaves ok_ false and starts no thread when the certificate cannot be made, so the destructor
    // then has nothing to join.
    explicit SelfSignedPeer(const wren::test::TempDir& dir) : tls_(net::ssl::context::tls_server) {
        const std::string cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string();
        // -nodes writes the key unencrypted, so loading it below needs no password.
        auto made = wren::e2e::RunProcess({.binary = "/usr/bin/openssl",
                                           .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                    "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert}},
                                          30s);
        ok_ = made && made->exitCode == 0;
        if (!ok_) return;
        tls_.use_certificate_chain_file(cert);
        tls_.use_private_key_file(key, net::ssl::context::pem);
        // The acceptor already listens by now, so a client that connects before this thread
        // reaches accept waits in the backlog.
        thread_ = std::thread([this] {
            net::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec) return;
            net::ssl::stream<net::ip::tcp::socket> stream(std::move(s), tls_);
            // The error goes into ec because an exception leaving the thread would end the
            // process.
            stream.handshake(net::ssl::stream_base::server, ec);  // the client gives up on it
            handshook_ = !ec;
        });
    }
    // The thread uses the members, so it must finish before they are destroyed. Its accept blocks
    // until a client connects.
    ~SelfSignedPeer() {
        if (thread_.joinable()) thread_.join();
    }
    bool Ok() const { return ok_; }
    int Port() const { return acceptor_.local_endpoint().port(); }
    bool Handshook() const { return handshook_; }

private:
    net::io_context io_;
    // Port 0 lets the system pick a free port, which Port() reads back. It is built on io_, so it
    // must stay declared after it.
    net::ip::tcp::acceptor acceptor_{io_, {net::ip::make_address("127.0.0.1"), 0}};
    net::ssl::context tls_;
    bool ok_ = false;
    std::atomic<bool> handshook_{false};
    std::thread thread_;
};

}  // namespace

TEST(OutgoingTls, UntrustedCertificateRefused) {
    wren::test::TempDir dir;
    SelfSignedPeer peer(dir);
    if (!peer.Ok()) GTEST_SKIP() << "the openssl command is not there to make a certificate";
    const auto r = wren::relay::Send(
        {.Method = "POST", .Url = fmt::format("https://localhost:{}/hook", peer.Port()), .Body = "{}", .Timeout = 10s});
    ASSERT_FALSE(r) << "status " << r->Status;
    // A refused connection or a timeout would also fail the call, so the text has to show that
    // certificate verification was the cause.
    EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos) << r.error().Text();
}
