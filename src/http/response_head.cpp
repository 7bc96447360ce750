/*
 * Builds the HTTP/1.1 head of one answer in the caller's string, taking the framing lines from the
 * facts and never from the handler's headers. The result tells the caller whether to send a body.
 */
#include "http/response_head.hpp"

#include "util/ascii.hpp"

namespace wren::http {
namespace {

// The cast matters: where char is signed, a UTF-8 byte such as 0xC3 would compare below 0x20 and
// become a space.
void appendHeaderValue(std::string& out, std::string_view v) {
    // No control character may end a header line early.
    for (const char ch : v) out += (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') ? ' ' : ch;
}

}  // namespace

bool WriteResponseHead(std::string& h, const HeadFacts& f) {
    const bool keepAlive = f.keepAlive;
    const int status = f.status >= 100 && f.status <= 999 ? f.status : 500;
    // Judged on the replaced status: 99 is 500 by now and keeps its body.
    const bool noBody = status < 200 || status == 204 || status == 304;
    const bool head = f.headRequest;

    h.clear();
    h += "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    // Beast calls a code it does not know "<unknown-status>"; the reason then stays empty, and 799
    // gives "HTTP/1.1 799 ".
    if (!reason.starts_with('<')) h += reason;
    h += "\r\n";
    bool hasDate = false;
    for (size_t i = 0; i < f.headers.Size(); ++i) {
        const auto& [name, value] = f.headers.At(i);
        // The connection owns framing.
        if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Connection") ||
            ascii::EqualFold(name, "Transfer-Encoding"))
            continue;
        hasDate = hasDate || ascii::EqualFold(name, "Date");
        appendHeaderValue(h, name);
        h += ": ";
        appendHeaderValue(h, value);
        h += "\r\n";
    }
    if (!hasDate) {
        h += "Date: ";
        h += f.date;
        h += "\r\n";
    }
    // A 204 gets neither framing line, even with chunked set.
    if (!noBody && f.chunked) {
        h += "Transfer-Encoding: chunked\r\n";
    } else if (!noBody) {
        h += "Content-Length: ";
        h += std::to_string(f.length);
        h += "\r\n";
    }
    if (!keepAlive && f.version >= 11) h += "Connection: close\r\n";
    if (keepAlive && f.version < 11) h += "Connection: keep-alive\r\n";
    h += "\r\n";

    return !(noBody || head);
}

}  // namespace wren::http
