// The response head the connection writes, from the exchange's outcome alone: the status
// line, what HEAD and the bodiless statuses leave out, the Connection header, the framing
// headers the connection keeps to itself, and control characters in handlers' headers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/response_head.hpp"

namespace wren {
namespace {

using http::ResponseHeaders;

// The writer takes the date from its caller, so a fixed one lets the expected heads be compared
// byte for byte. The view points at a string literal, which lives as long as the program.
constexpr std::string_view kDate = "Sat, 26 Dec 2026 04:00:00 GMT";

TEST(ResponseHead, WrittenByTable) {
    // One row is one call: the fields from `status` to `headRequest` are its input, `want` and
    // `wantBody` its two results. Rows are filled by position, so a new field in the middle shifts
    // the values of each row.
    struct Case {
        const char* claim;
        // Wide enough for values that are no status at all: 0 and 1000 both come out as 500, while
        // 299 is in range and is kept.
        int status;
        // A list of pairs, not a map, because order is part of the claim: X-B set before X-A must
        // also be written before it.
        std::vector<std::pair<std::string, std::string>> headers;
        // The length handed in, not always the one written: the 204, 304 and 101 rows pass 5 and
        // expect no Content-Length.
        uint64_t length;
        // Works together with `version`. Only a departure from the version's default is written:
        // 11 with false gives "close", 10 with true gives "keep-alive", and the other two pairs
        // give no Connection line.
        bool keepAlive;
        // Major and minor digit in one number: 11 is HTTP/1.1, 10 is HTTP/1.0. The status line
        // reads HTTP/1.1 for both.
        unsigned version;
        // Changes the returned flag, not the text: the HEAD row expects the same head as the first
        // row, but no body.
        bool headRequest;
        std::string want;
        // Whether a body may follow, not whether there is one: the 201 row has length 0 and still
        // expects true.
        bool wantBody;
    };
    // In the control character row the length 9 is given because the value holds a NUL, where a
    // plain literal would end. Its literals are split so that a hex escape does not swallow the
    // next letter: "\x01c" would read as the single character 0x1c.
    const Case cases[] = {
        {"a kept-alive 1.1 answer: status line, Date, length, no Connection",
         200,
         {},
         5,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 5\r\n\r\n",
         true},
        {"the handler's headers come first, in their order",
         201,
         {{"X-B", "2"}, {"X-A", "1"}},
         0,
         true,
         11,
         false,
         "HTTP/1.1 201 Created\r\nX-B: 2\r\nX-A: 1\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"a HEAD states the length of the body it does not get",
         200,
         {},
         5,
         true,
         11,
         true,
         "HTTP/1.1 200 OK\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 5\r\n\r\n",
         false},
        {"a 204 has no length and no body",
         204,
         {},
         5,
         true,
         11,
         false,
         "HTTP/1.1 204 No Content\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\n\r\n",
         false},
        {"a 304 has no length and no body",
         304,
         {},
         5,
         true,
         11,
         false,
         "HTTP/1.1 304 Not Modified\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\n\r\n",
         false},
        {"a 1xx has no length and no body",
         101,
         {},
         5,
         true,
         11,
         false,
         "HTTP/1.1 101 Switching Protocols\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\n\r\n",
         false},
        {"a 1.1 connection that closes says so",
         200,
         {},
         1,
         false,
         11,
         false,
         "HTTP/1.1 200 OK\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 1\r\nConnection: close\r\n\r\n",
         true},
        {"a 1.0 connection kept alive says so",
         200,
         {},
         1,
         true,
         10,
         false,
         "HTTP/1.1 200 OK\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 1\r\nConnection: "
         "keep-alive\r\n\r\n",
         true},
        {"a 1.0 connection that closes needs no Connection",
         200,
         {},
         1,
         false,
         10,
         false,
         "HTTP/1.1 200 OK\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 1\r\n\r\n",
         true},
        {"a bodiless status still says the connection closes",
         204,
         {},
         0,
         false,
         11,
         false,
         "HTTP/1.1 204 No Content\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nConnection: close\r\n\r\n",
         false},
        {"the handler's framing headers are dropped, in any case",
         200,
         {{"content-length", "99"}, {"CONNECTION", "keep-alive"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
         2,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 2\r\n\r\n",
         true},
        {"the handler's Date, in any case, stands alone",
         200,
         {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         0,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"CR and LF in a value become spaces: no header is injected",
         200,
         {{"X-A", "a\r\nSet-Cookie: s=1"}},
         0,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: s=1\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: "
         "0\r\n\r\n",
         true},
        {"a bare LF and a bare CR in a value become spaces",
         200,
         {{"X-A", "a\nb\rc"}},
         0,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\nX-A: a b c\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"CR and LF in a name become spaces too",
         200,
         {{"X-A\r\nX-B", "1"}},
         0,
         true,
         11,
         false,
         "HTTP/1.1 200 OK\r\nX-A  X-B: 1\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"other control characters become spaces; tab and DEL stay",
         200,
         {{"X-A", std::string("a\tb\x01"
                              "c\x7f"
                              "d\0e",
                              9)}},
         0,
         true,
         11,
         false,
         std::string("HTTP/1.1 200 OK\r\nX-A: a\tb c\x7f"
                     "d e\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n"),
         true},
        {"a status below 100 is answered as 500",
         0,
         {},
         0,
         true,
         11,
         false,
         "HTTP/1.1 500 Internal Server Error\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"a status above 999 is answered as 500",
         1000,
         {},
         0,
         true,
         11,
         false,
         "HTTP/1.1 500 Internal Server Error\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
        {"a status without a reason keeps its space",
         299,
         {},
         0,
         true,
         11,
         false,
         "HTTP/1.1 299 \r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        // The expectations below are shared by all rows, so the claim is what tells which row
        // failed.
        SCOPED_TRACE(c.claim);
        ResponseHeaders headers;
        for (const auto& [name, value] : c.headers) headers.Set(name, value);
        // Starts out filled to show that the writer replaces the string's content: if it appended,
        // this text would stand before the status line and the comparison would fail.
        std::string out = "left over from the last answer";
        // The values go in by position, and `keepAlive` and `headRequest` are both bool, so
        // swapping them would still compile. The chunked flag that the next test passes last is
        // left out here, and these rows expect a Content-Length.
        const bool body = http::WriteResponseHead(
            out, {c.status, headers, c.length, c.keepAlive, c.version, c.headRequest, kDate});
        // Comparing the whole head also fixes the order of its lines: the handler's headers, Date,
        // Content-Length, then Connection.
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(body, c.wantBody);
    }
}

// A body written in chunks says so instead of a length, and the handler's own framing
// lines still give way; a status without a body has neither.
TEST(ResponseHead, Chunked) {
    ResponseHeaders headers;
    headers.Set("Content-Type", "application/json");
    // Must disappear from the head, while the Content-Type set beside it stays.
    headers.Set("Content-Length", "12");
    std::string out;
    // The last value asks for chunks. The length of 0 is then not written, and the result is still
    // true because a body follows.
    EXPECT_TRUE(http::WriteResponseHead(out, {200, headers, 0, true, 11, false, kDate, true}));
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Sat, 26 Dec 2026 04:00:00 GMT\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    // Same headers and chunked flag, but 304 has no body, so the result turns false. `out` still
    // holds the first head, so the search below also relies on its being overwritten.
    EXPECT_FALSE(http::WriteResponseHead(out, {304, headers, 0, true, 11, false, kDate, true}));
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
}

}  // namespace
}  // namespace wren
