#include "http/framing.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "util/ascii.hpp"

namespace wren::http {
namespace {

// What the body reserves up front: it grows with the bytes that really arrive, so a
// Content-Length alone buys no memory.
constexpr uint64_t kInitialBodyReserve = 64 * 1024;

}  // namespace

std::optional<std::string_view> FramingFault(const bhttp::request_header<>& head, bool chunked) {
    size_t hosts = 0;
    bool transferEncoding = false;
    std::string_view last;
    bool codingAfterChunked = false;
    for (const auto& f : head) {
        if (f.name() == bhttp::field::host) {
            ++hosts;
        } else if (f.name() == bhttp::field::transfer_encoding) {
            transferEncoding = true;
            std::string_view list = f.value();
            while (!list.empty()) {
                const size_t comma = list.find(',');
                const std::string_view coding = ascii::TrimBlanks(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                if (coding.empty()) continue;  // empty list elements do not count
                codingAfterChunked = codingAfterChunked || ascii::EqualFold(last, "chunked");
                last = coding;
            }
        }
    }
    if (hosts > 1) return "two Host fields";
    if (hosts == 0 && head.version() >= 11) return "HTTP/1.1 without Host";
    if (transferEncoding) {
        if (head.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
        if (!ascii::EqualFold(last, "chunked") || codingAfterChunked) return "last transfer coding is not chunked";
        if (!chunked) return "Transfer-Encoding the parser does not read as chunked";
    }
    return std::nullopt;
}

RequestParser::RequestParser(bhttp::request<bhttp::string_body>& req, uint64_t headerLimit) : req_(req) {
    header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(headerLimit, UINT32_MAX)));
    // Body limits are the route's, set once the head is known (SetBody). (Beast checks a
    // Content-Length against this as the head ends, and "none" counts as less than any.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
}

size_t RequestParser::Feed(std::string_view bytes, boost::beast::error_code& ec) {
    // Beast asserts that a last chunk is fed again with at least five bytes, which a last
    // chunk right after the head ("0\r\n" and one more byte) breaks. Such a message is
    // incomplete whatever that byte is, so it waits for more.
    if (is_header_done() && !is_done() && chunked() && bytes.size() < 5 && bytes.starts_with("0\r\n")) {
        ec = bhttp::error::need_more;
        return 0;
    }
    inputEnd_ = bytes.data() + bytes.size();
    try {
        return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
    } catch (...) {
        ec = bhttp::error::bad_value;
    }
    return 0;
}

std::optional<uint64_t> RequestParser::DeclaredLength() const {
    if (const auto length = content_length()) return *length;
    return std::nullopt;
}

void RequestParser::SetBody(BodyMode mode, uint64_t limit, BodySink* sink) {
    mode_ = mode;
    sink_ = sink;
    body_limit(limit);
}

void RequestParser::on_request_impl(bhttp::verb method, std::string_view methodText, std::string_view target,
                                    int version, boost::beast::error_code& ec) {
    ec = {};
    req_.target(target);
    if (method != bhttp::verb::unknown) req_.method(method);
    else req_.method_string(methodText);
    req_.version(version);
}

void RequestParser::on_field_impl(bhttp::field f, std::string_view name, std::string_view value,
                                  boost::beast::error_code& ec) {
    ec = {};
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        ec = bhttp::error::header_limit;
        return;
    }
    // The field's first line runs from its name (always a slice of the input) to the first
    // LF; a line after it that starts with blank space is obs-fold.
    const char* end = inputEnd_ ? inputEnd_ : name.data() + name.size();
    const char* lf = std::find(name.data(), end, '\n');
    if (lf != end && lf + 1 != end && (lf[1] == ' ' || lf[1] == '\t')) {
        ec = bhttp::error::bad_field;
        return;
    }
    // Trailer fields never join the head: every decision about the request was made
    // from the head alone.
    if (is_header_done()) return;
    req_.insert(f, name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
    ec = {};
    if (mode_ == BodyMode::keep && length)
        req_.body().reserve(static_cast<size_t>(std::min(*length, kInitialBodyReserve)));
}

size_t RequestParser::on_body_impl(std::string_view body, boost::beast::error_code& ec) {
    ec = {};
    switch (mode_) {
        case BodyMode::keep: req_.body().append(body); break;
        case BodyMode::sink:
            if (sinkFailed_ || !sink_) break;
            try {
                sinkFailed_ = !sink_->Write(body);
            } catch (...) {
                sinkFailed_ = true;
            }
            break;
        case BodyMode::drop: break;
    }
    return body.size();
}

}  // namespace wren::http
