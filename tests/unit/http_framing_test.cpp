// The engine's request parser and framing rules, without sockets: each request is fed
// whole and one byte at a time (as reads may split it anywhere), with the same outcome.
#include <gtest/gtest.h>

#include "http/framing.hpp"

namespace wren {
namespace {

using http::RequestParser;
namespace bhttp = boost::beast::http;

// Doubles as a table row's expected result and as what parse gives back. Every fault return leaves
// `body` empty, so bytes kept before a fault never show up in a comparison.
struct Outcome {
    // Also "incomplete" when the input runs out before the parser is done; no row of the table
    // expects that.
    std::string error;  // the parser's error message, "framing: ..." for a framing fault, or ""
    std::string body;   // the kept body once complete
};

// Feeds `raw` in steps of `step` bytes the way a connection does (unused bytes stay
// buffered), keeping the body; gives the first fault or the body.
Outcome parse(const std::string& raw, size_t step) {
    bhttp::request<bhttp::string_body> req;
    // The parser fills `req`, which is read directly for the framing check and for the final body;
    // declaring it first makes it outlive the parser.
    RequestParser p(req, 1 << 20);
    std::string pending;
    size_t offered = 0;
    bool headSeen = false;
    while (!p.is_done()) {
        // Once all of `raw` has been offered, bytes left in `pending` are fed again without adding
        // more, so a whole-request step can still take several passes, for instance head first and
        // then body.
        if (pending.empty() || offered < raw.size()) {
            // Reached only with `pending` empty, since the other way into this branch needs bytes
            // still to offer.
            if (offered == raw.size()) return {"incomplete", {}};
            // `step` must be above zero or nothing would ever be offered. With 10 bytes and a step
            // of 4 the pieces are 4, 4 and 2.
            const size_t n = std::min(step, raw.size() - offered);
            pending.append(raw, offered, n);
            offered += n;
        }
        boost::beast::error_code ec;
        const size_t used = p.Feed(pending, ec);
        // Only what the parser took is removed; the rest stays in front of the next piece, so a
        // token split between reads is seen joined up.
        pending.erase(0, used);
        // need_more is no fault, just a request for another pass. A real parser error returns
        // here, before the framing check, so it wins when both arise in one step.
        if (ec && ec != bhttp::error::need_more) return {ec.message(), {}};
        // Runs once, in the same pass that completes the head. A request without a body may be
        // done by then, yet its framing is still checked because the loop condition is tested only
        // afterwards.
        if (!headSeen && p.is_header_done()) {
            headSeen = true;
            if (auto fault = http::FramingFault(req, p.chunked())) return {"framing: " + std::string(*fault), {}};
            // The body mode is chosen only after the framing has passed; `keep` is what puts the
            // body into `req` for the return below.
            p.SetBody(RequestParser::BodyMode::keep, 1 << 20);
        }
    }
    return {"", req.body()};
}

TEST(Framing, RequestsByTable) {
    // Sits on the size boundary: the whole string, 65,534 bytes, must be refused as a value, a
    // name or a trailer value, while substr(1), 65,533 bytes, must pass.
    const std::string big(65534, 'a');
    struct Case {
        const char* claim;
        std::string raw;
        // Errors are compared as exact text, and the "framing: " prefix shows which of the two
        // stages refused the request.
        Outcome want;
    };
    // Kept bodies are the chunk data alone: chunks "ab" and "c" give "abc", trailers add nothing,
    // and under "gzip, chunked" the "z" comes back as sent, not decompressed.
    const Case cases[] = {
        {"a Content-Length body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", {"", "abc"}},
        {"a chunked body",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
         {"", "abc"}},
        {"chunked last after another coding",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         {"", "z"}},
        {"codings across two fields",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"", ""}},
        {"a trailer is read and dropped",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n",
         {"", "z"}},
        {"a last chunk right after the head, with a trailer (Beast's own check trips when it is fed bytewise)",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
         {"", ""}},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {"", ""}},
        {"a value of 65,533 bytes", "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + big.substr(1) + "\r\n\r\n", {"", ""}},
        {"a value of 65,534 bytes",
         "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + big + "\r\n\r\n",
         {"header limit exceeded", ""}},
        {"a name of 65,534 bytes",
         "GET / HTTP/1.1\r\nHost: a\r\n" + big + ": v\r\n\r\n",
         {"header limit exceeded", ""}},
        {"a trailer value of 65,534 bytes",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + big + "\r\n\r\n",
         {"header limit exceeded", ""}},
        {"obs-fold in a field", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", {"bad field", ""}},
        {"obs-fold after an empty first line", "GET / HTTP/1.1\r\nHost: a\r\nX-A:\r\n\ttwo\r\n\r\n", {"bad field", ""}},
        {"obs-fold in a trailer",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\r\n b\r\n\r\n",
         {"bad field", ""}},
        {"a coding that only ends in chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
         {"framing: last transfer coding is not chunked", ""}},
        {"gzip alone",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         {"framing: last transfer coding is not chunked", ""}},
        {"a coding after chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
         {"framing: last transfer coding is not chunked", ""}},
        {"chunked twice",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         {"framing: last transfer coding is not chunked", ""}},
        {"an empty Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n",
         {"framing: last transfer coding is not chunked", ""}},
        {"gzip with a Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
         {"framing: last transfer coding is not chunked", ""}},
        {"Transfer-Encoding in HTTP/1.0",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"framing: Transfer-Encoding in an HTTP/1.0 request", ""}},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {"framing: two Host fields", ""}},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {"framing: HTTP/1.1 without Host", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        for (const size_t step : {c.raw.size(), size_t{1}}) {
            const Outcome got = parse(c.raw, step);
            // Non-fatal checks, so one failing split still lets the other split and the later rows
            // run; the step in the message tells which split failed.
            EXPECT_EQ(got.error, c.want.error) << "step " << step;
            EXPECT_EQ(got.body, c.want.body) << "step " << step;
        }
    }
}

}  // namespace
}  // namespace wren
