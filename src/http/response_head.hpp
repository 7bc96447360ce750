#pragma once
// The response head as the connection sends it, written from the exchange's outcome alone
// (no socket, no clock), so every rule of it can be checked in a table.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace wren::http {

// What the head is written from.
struct HeadFacts {
    int status;  // outside 100..999 it is answered as 500
    const ResponseHeaders&
        headers;            // the handler's; Content-Length, Connection and Transfer-Encoding are the connection's own
    uint64_t length;        // the body's, or the file range's
    bool keepAlive;         // the connection stays open after this answer
    unsigned version;       // the request's: 10 or 11
    bool headRequest;       // a HEAD: the length is stated, no body follows
    std::string_view date;  // the Date when the handler set none
    bool chunked = false;   // the body follows in chunks: "Transfer-Encoding: chunked", no length
};

// Replaces `out` with the head: status line, the handler's headers (every control
// character but tab, CR and LF among them, becomes a space so no line ends early), Date,
// Content-Length (or, for a chunked body, Transfer-Encoding) unless the status has no body
// (1xx, 204, 304), and Connection where the
// version's default does not hold. Gives whether body bytes follow the head.
bool WriteResponseHead(std::string& out, const HeadFacts& f);

}  // namespace wren::http
