#pragma once
// How the engine reads a request off the wire, with no socket in sight: Beast's parser with
// hooks of our own (the head into a request, the body kept, streamed into a sink or
// dropped), and the framing rules a head must meet before any body byte is read. Nothing a
// client sends makes these throw; every fault is an error code.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_sink.hpp"

namespace wren::http {

namespace bhttp = boost::beast::http;

// The longest field name or value a head or a chunked trailer may carry (Beast's fields
// hold no more).
inline constexpr size_t kMaxFieldBytes = 65533;

// Why a parsed head cannot frame its body soundly, or nothing when it can: a
// Transfer-Encoding whose last coding is not chunked (or that names chunked twice), one in
// an HTTP/1.0 request, two Host fields, HTTP/1.1 without Host. `chunked` is the parser's
// own reading of the head: both must agree before a body is read.
std::optional<std::string_view> FramingFault(const bhttp::request_header<>& head, bool chunked);

class RequestParser final : public bhttp::basic_parser<true> {
public:
    enum class BodyMode { keep, sink, drop };

    // The head goes into `req` (which must outlive the parser); a head over `headerLimit`
    // bytes, or a field over kMaxFieldBytes, fails with header_limit; obs-fold anywhere
    // fails with bad_field.
    RequestParser(bhttp::request<bhttp::string_body>& req, uint64_t headerLimit);

    // Parses what it can of `bytes`; gives how many it used. `ec` is need_more when the
    // parser wants more, another code on a fault. Stops once the head is done, so the body
    // can be given a place first (SetBody). Chunked trailers are checked and dropped.
    size_t Feed(std::string_view bytes, boost::beast::error_code& ec);

    // After the head: where the body goes (keep: into the request's body) and how many
    // bytes it may have (a longer chunked body fails with body_limit; a longer
    // Content-Length is the caller's to refuse before feeding).
    void SetBody(BodyMode mode, uint64_t limit, BodySink* sink = nullptr);

    // The Content-Length of a head that has one (after the head).
    std::optional<uint64_t> DeclaredLength() const;

    // True once the sink refused bytes: the rest of the body was dropped.
    bool SinkFailed() const { return sinkFailed_; }

private:
    void on_request_impl(bhttp::verb method, std::string_view methodText, std::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, std::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(bhttp::field f, std::string_view name, std::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
    size_t on_body_impl(std::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code& ec) override { ec = {}; }
    size_t on_chunk_body_impl(std::uint64_t, std::string_view body, boost::beast::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

    bhttp::request<bhttp::string_body>& req_;
    BodyMode mode_ = BodyMode::drop;
    BodySink* sink_ = nullptr;
    bool sinkFailed_ = false;
    const char* inputEnd_ = nullptr;  // end of the bytes being fed
};

}  // namespace wren::http
