/*
 * Sends HTTP requests over one blocking Beast socket kept between calls, and raw bytes over a
 * separate short-lived one. Send connects when no socket is held, writes the request, parses the
 * answer and keeps the socket if the answer allows reuse. Its failure paths drop the socket, so
 * the next attempt or call starts on a new connection. Raw shares none of that state.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <poll.h>

namespace wren::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::Impl {
    std::string host;
    int port;
    asio::io_context io;
    std::optional<tcp::socket> sock;
    beast::flat_buffer buf;

    bool connect() {
        beast::error_code ec;
        tcp::resolver r(io);
        auto eps = r.resolve(host, std::to_string(port), ec);
        if (ec) return false;
        sock.emplace(io);
        asio::connect(*sock, eps, ec);
        if (ec) sock.reset();
        // Bytes left from an earlier connection would otherwise be parsed as the start of the next
        // answer.
        buf.clear();
        return sock.has_value();
    }
};

HttpClient::HttpClient(std::string host, int port) : impl_(new Impl{std::move(host), port, {}, {}, {}}) {}
HttpClient::~HttpClient() { delete impl_; }

std::optional<HttpResponse> HttpClient::Send(const HttpRequest& req) {
    // A kept-alive socket that the server has closed shows it only when used, so a second attempt
    // gets a fresh one. A failed connect ends the call at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!impl_->sock && !impl_->connect()) return std::nullopt;
        http::request<http::string_body> r;
        r.method_string(req.method);
        r.target(req.target);
        r.version(11);
        r.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
        for (const auto& [k, v] : req.headers) r.set(k, v);
        r.body() = req.body;
        // Gives an empty POST "Content-Length: 0", while a GET without a body carries no length.
        if (!req.body.empty() || req.method == "POST") r.prepare_payload();
        beast::error_code ec;
        http::write(*impl_->sock, r, ec);
        if (ec) {
            impl_->sock.reset();
            continue;
        }
        http::response_parser<http::string_body> p;
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD may announce a length but has no body; without this the read would
        // wait for it.
        if (req.method == "HEAD") p.skip(true);
        http::read(*impl_->sock, impl_->buf, p, ec);
        if (ec) {
            impl_->sock.reset();
            if (attempt == 0 && ec == http::error::end_of_stream) continue;  // stale kept-alive connection
            return std::nullopt;
        }
        auto res = p.release();
        HttpResponse out;
        out.status = static_cast<int>(res.result_int());
        for (const auto& f : res) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            out.headers.emplace(std::move(name), std::string(f.value()));
        }
        out.body = std::move(res.body());
        if (!res.keep_alive()) impl_->sock.reset();
        return out;
    }
    return std::nullopt;
}

std::string HttpClient::Raw(const std::string& host, int port, const std::string& bytes, int timeoutMs) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    if (ec) return {};
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    char chunk[4096];
    pollfd pfd{s.native_handle(), POLLIN, 0};
    // The timeout limits each wait, not the whole call: at 2000 ms, a peer sending something every
    // 1500 ms keeps the loop going.
    while (::poll(&pfd, 1, timeoutMs) > 0) {
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) break;
        out.append(chunk, n);
    }
    return out;
}

}  // namespace wren::e2e
