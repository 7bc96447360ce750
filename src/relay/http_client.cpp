/*
 * Sends one HTTP request and waits for its answer on the calling thread. Send splits the address,
 * resolves the host and starts one coroutine, plain or over TLS, on an io_context of its own;
 * running that context to its end drives the whole exchange. Both coroutines connect, hand the
 * stream to the shared exchange and then close it. Faults inside them travel as exceptions to the
 * completion handler, which turns them into the error that Send returns.
 */
#include "relay/http_client.hpp"

#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace wren::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

http::request<http::string_body> requestOf(const UrlParts& u, const OutRequest& r) {
    http::request<http::string_body> req{http::string_to_verb(r.Method), u.Target, 11};
    if (req.method() == http::verb::unknown) req.method_string(r.Method);
    req.set(http::field::host, u.Host);
    req.set(http::field::user_agent, "wren");
    // Set after the defaults, so a caller's header replaces Host or User-Agent, and of a name
    // given twice the last value stays.
    for (const auto& [k, v] : r.Headers) req.set(k, v);
    req.body() = r.Body;
    // Works out Content-Length from the body, so it must follow the body's assignment.
    req.prepare_payload();
    return req;
}

// The exchange as one coroutine; the stream's deadline bounds every step (Beast's timeouts
// hold for asynchronous operations only).
template <class Stream>
net::awaitable<OutResponse> exchange(Stream& stream, http::request<http::string_body> req) {
    co_await http::async_write(stream, req, net::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 1 MiB: a longer answer fails the read, so the caller gets an error even though a status had
    // come.
    parser.body_limit(1 << 20);
    co_await http::async_read(stream, buffer, parser, net::use_awaitable);
    co_return OutResponse{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

net::awaitable<OutResponse> plain(tcp::resolver::results_type endpoints, UrlParts u, OutRequest r) {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    // Set once for connect, write and read together: with 10 s, a connect that takes 4 s leaves 6
    // s for the rest.
    stream.expires_after(r.Timeout);
    co_await stream.async_connect(endpoints, net::use_awaitable);
    OutResponse answer = co_await exchange(stream, requestOf(u, r));
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return answer;
}

net::awaitable<OutResponse> secure(net::ssl::context& tls, tcp::resolver::results_type endpoints, UrlParts u,
                                   OutRequest r) {
    beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, tls);
    // The name the certificate must carry, and the server name the peer picks it by.
    stream.set_verify_callback(net::ssl::host_name_verification(u.Host));
    // Has to precede the handshake, whose first message carries the name.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u.Host.c_str()))
        throw std::runtime_error("setting the server name for " + u.Host);
    beast::get_lowest_layer(stream).expires_after(r.Timeout);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, net::use_awaitable);
    co_await stream.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
    OutResponse answer = co_await exchange(stream, requestOf(u, r));
    // A peer that closes without its own close notify is no failure of the exchange.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    beast::error_code ec;
    // The error lands in ec instead of being thrown, since the answer is already in hand; a silent
    // peer adds at most the one second set above.
    co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
    co_return answer;
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view url) {
    UrlParts u;
    if (url.starts_with("https://")) {
        u.Tls = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return Fail("not an http or https address: " + std::string(url));
    }
    const size_t slash = url.find_first_of("/?");
    std::string_view authority = url.substr(0, slash);
    u.Target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (u.Target.starts_with('?')) u.Target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return Fail("an address with user information is refused");
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Fail("a malformed IPv6 address");
        // The brackets are dropped: "[::1]:8443" gives host "::1" and port "8443".
        u.Host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (authority.starts_with(':')) u.Port = std::string(authority.substr(1));
    } else {
        // Without a colon, substr takes the whole authority as the host. "h:" leaves the port
        // empty, and it falls to the default below.
        const size_t colon = authority.rfind(':');
        u.Host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) u.Port = std::string(authority.substr(colon + 1));
    }
    if (u.Host.empty()) return Fail("an address without a host");
    if (u.Port.empty()) u.Port = u.Tls ? "443" : "80";
    return u;
}

Result<OutResponse> Send(const OutRequest& r) {
    auto u = SplitUrl(r.Url);
    if (!u) return Fail(std::move(u.error()));
    net::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    // Resolved synchronously, before there is a stream with a deadline, so r.Timeout does not
    // cover the time this takes.
    const auto endpoints = resolver.resolve(u->Host, u->Port, ec);
    if (ec) return Fail("resolving " + u->Host + ": " + ec.message());
    // Only a TLS exchange pays for a context and the system's roots.
    std::optional<net::ssl::context> tls;
    if (u->Tls) {
        tls.emplace(net::ssl::context::tls_client);
        tls->set_default_verify_paths(ec);
        if (ec) return Fail("the system's certificate roots: " + ec.message());
        tls->set_verify_mode(net::ssl::verify_peer);
    }
    std::optional<Result<OutResponse>> outcome;
    // Runs inside io.run() on this thread, so the captured locals are still alive. When e is set,
    // answer is just a default-built value.
    auto done = [&](std::exception_ptr e, OutResponse answer) {
        if (!e) {
            outcome.emplace(std::move(answer));
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const beast::system_error& se) {
            outcome.emplace(Fail(u->Host + ": " + se.code().message()));
        } catch (const std::exception& x) {
            outcome.emplace(Fail(u->Host + ": " + x.what()));
        }
    };
    // The coroutines get copies of the address parts and the request; the TLS context goes by
    // reference and must stay alive until io.run() returns.
    if (u->Tls) net::co_spawn(io, secure(*tls, endpoints, *u, r), done);
    else net::co_spawn(io, plain(endpoints, *u, r), done);
    io.run();
    if (!outcome) return Fail(u->Host + ": no outcome");
    return std::move(*outcome);
}

}  // namespace wren::relay
