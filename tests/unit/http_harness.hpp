#pragma once
// In-process HTTP testing: a Service on a loopback port with the test's own handlers, and a
// small blocking client that speaks raw bytes and reads one response at a time.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../support/temp_dir.hpp"
#include "api/pipeline.hpp"
#include "api/router.hpp"
#include "api/service.hpp"

namespace wren::testing {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool ok = false;  // a complete response was read

    std::string Header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool Has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class Client {
public:
    explicit Client(uint16_t port, int timeoutSeconds = 5) : socket_(io_) {
        namespace net = boost::asio;
        socket_.connect({net::ip::make_address("127.0.0.1"), port});
        timeval tv{timeoutSeconds, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void Send(std::string_view raw) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(raw.data(), raw.size()), ec);
    }

    Response Read(bool head = false) {
        namespace bhttp = boost::beast::http;
        Response out;
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(1ull << 30);
        p.skip(head);
        boost::system::error_code ec;
        bhttp::read(socket_, buffer_, p, ec);
        if (ec) return out;
        const auto& m = p.get();
        out.status = static_cast<int>(m.result_int());
        for (const auto& f : m) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            out.headers[name] = std::string(f.value());
        }
        out.body = m.body();
        out.ok = true;
        return out;
    }

    Response Exchange(std::string_view raw, bool head = false) {
        Send(raw);
        return Read(head);
    }

    // The bytes the kernel holds for us, not yet read.
    size_t Unread() {
        int n = 0;
        ::ioctl(socket_.native_handle(), FIONREAD, &n);
        return static_cast<size_t>(n);
    }

    // True when the server has closed the connection (reads give end of file).
    bool PeerClosed() {
        char c;
        boost::system::error_code ec;
        // Data left in our buffer means the connection still carried bytes.
        if (buffer_.size() > 0) return false;
        socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline Response Request(uint16_t port, std::string_view raw, bool head = false) {
    Client c(port);
    return c.Exchange(raw, head);
}

inline std::string Get(std::string_view path, std::string_view extraHeaders = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test.local\r\n" + std::string(extraHeaders) + "\r\n";
}
inline std::string Post(std::string_view path, std::string_view body, std::string_view extraHeaders = "") {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: test.local\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "\r\n" + std::string(body);
}

inline conf::AppConf TestConf() {
    conf::AppConf app;
    app.Jwt.Key = "test-secret-key";
    app.Jwt.Realm = "test zone";
    app.Http.SessionKey = "0123456789abcd";
    return app;
}

// A Service with the full middleware chain, serving on a free loopback port; `routes`
// registers the test's handlers on the root router, whose group is built from the pipeline
// list as the service's own is. Handlers run in fibers, as with a database whose calls
// suspend; `tune` may put them on the worker pool instead.
class TestService {
public:
    explicit TestService(std::function<void(api::ApiRouter&)> routes, conf::AppConf app = TestConf(),
                         std::function<void(http::EngineOptions&)> tune = {}, std::string imagesDir = "images") {
        api::ServiceOptions o;
        o.engine.ioThreads = 2;
        o.engine.workers = 2;
        o.engine.verbose = false;
        o.engine.fibers = true;
        if (tune) tune(o.engine);
        o.imagesDir = std::move(imagesDir);
        svc_ = api::NewServiceCore(app, nullptr, nullptr, std::move(o));
        api::ApiRouter root(api::ApiRoutesGroup(*svc_, "/"), svc_.get());
        if (routes) routes(root);
        auto bound = svc_->Engine->Listen(0);
        if (!bound) throw std::runtime_error(bound.error().Text());
        port_ = *bound;
        thread_ = std::thread([this] { svc_->Engine->Serve(); });
    }
    ~TestService() {
        svc_->Engine->Stop();
        thread_.join();
    }
    uint16_t Port() const { return port_; }
    api::Service& Svc() { return *svc_; }

private:
    std::shared_ptr<api::Service> svc_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace wren::testing
