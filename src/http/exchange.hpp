#pragma once
// The wire side of one request: the parsed Beast request and the response being built.
// Engine-internal; handlers see it only through Context. A connection keeps one Exchange for
// all its requests, so buffers keep their capacity from request to request.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_sink.hpp"
#include "http/client_address.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace wren::http {

namespace bhttp = boost::beast::http;

// A byte range of an open file, sent as the response body.
struct FileSpan {
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Response header lines in the order first set; names compared without letter case.
// Cleared slots keep their strings' capacity for the next response.
class ResponseHeaders {
public:
    void Set(std::string_view name, std::string_view value);
    void Erase(std::string_view name);
    std::string_view Get(std::string_view name) const;
    void Clear() { n_ = 0; }
    size_t Size() const { return n_; }
    const std::pair<std::string, std::string>& At(size_t i) const { return items_[i]; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    size_t n_ = 0;
};

// An answer written while the handler still makes it, for bodies too large to hold: the
// status and headers set so far go out first with "Transfer-Encoding: chunked" (no
// Content-Length; nothing set after that reaches the client), then each Write as one
// chunk. Only where the connection offers it (a fiber's chain, an HTTP/1.1 GET), and
// only from that fiber, which each Write suspends until the socket took the bytes.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // An error: the client is gone or stopped reading; the answer cannot be completed and
    // the connection ends after the chain.
    virtual Status Write(std::string_view bytes) = 0;
    // The last bytes, and the end of the answer. An answer not ended so (the handler
    // failed or threw midway) is cut: the connection ends without the last chunk, so the
    // client never takes it for whole.
    virtual Status End(std::string_view bytes) = 0;
};

struct Exchange {
    bhttp::request<bhttp::string_body> req;
    int status = 200;
    ResponseHeaders headers;
    std::string body;
    std::optional<FileSpan> file;  // when set, the body is this file range instead of `body`
    std::string path;              // decoded path
    std::string_view rawPath;      // path as sent (view into req.target())
    std::string_view rawQuery;     // query as sent, without "?"
    std::string peerIp;
    std::string proxiedIp;               // the PROXY header's client, from a trusted peer; empty: none
    const ProxyList* trusted = nullptr;  // http.trustedProxies; null or empty: nobody is believed
    std::string redirectTo;              // Location of an engine-level redirect
    bool close = false;                  // close the connection after this response
    std::unique_ptr<BodySink> sink;      // the streamed body of a sink route, for the chain
    ResponseStream* stream = nullptr;    // offered by the connection for this request, or null
    bool streamed = false;               // the head went out through `stream`: the body is written
    mutable std::optional<std::string> clientIp;
    mutable std::optional<std::string> clientAddress;
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> query;

    void Reset() {
        status = 200;
        headers.Clear();
        body.clear();
        file.reset();
        path.clear();
        rawPath = {};
        rawQuery = {};
        redirectTo.clear();
        close = false;
        sink.reset();
        stream = nullptr;
        streamed = false;
        clientIp.reset();
        clientAddress.reset();
        query.reset();
    }
};

}  // namespace wren::http
