// The request head and body framing as the engine reads them: Beast's parser with the
// engine's hooks, fed in reads of fuzzed sizes, then the framing rules, then the body
// kept, streamed into a sink or dropped. Any exception or broken promise is a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using wren::http::RequestParser;

class CountingSink : public wren::http::BodySink {
public:
    wren::Status Write(std::string_view bytes) override {
        fed += bytes.size();
        return {};
    }
    wren::Status Finish() override { return {}; }
    size_t fed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte sets the read size, the second where the body goes.
    const size_t step = 1 + data[0] % 64;
    const auto mode = static_cast<RequestParser::BodyMode>(data[1] % 3);
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    bhttp::request<bhttp::string_body> req;
    RequestParser parser(req, 8192);
    CountingSink sink;
    std::string pending;
    size_t offered = 0;
    bool headSeen = false;
    while (!parser.is_done()) {
        if (offered < input.size()) {
            const size_t n = std::min(step, input.size() - offered);
            pending.append(input.substr(offered, n));
            offered += n;
        } else if (pending.empty()) {
            break;
        }
        boost::beast::error_code ec;
        const size_t used = parser.Feed(pending, ec);
        if (used > pending.size()) __builtin_trap();
        pending.erase(0, used);
        if (ec == bhttp::error::need_more) {
            if (offered == input.size()) break;
            continue;
        }
        if (ec) break;
        if (!headSeen && parser.is_header_done()) {
            headSeen = true;
            if (wren::http::FramingFault(req, parser.chunked())) break;
            parser.SetBody(mode, 1 << 16, &sink);
        }
        if (used == 0 && offered == input.size() && !parser.is_done()) break;
    }
    if (parser.is_done() && headSeen) {
        // A Content-Length body arrives exactly whole wherever it went.
        const size_t got = mode == RequestParser::BodyMode::keep ? req.body().size() : sink.fed;
        if (const auto length = parser.DeclaredLength();
            length && mode != RequestParser::BodyMode::drop && got != *length)
            __builtin_trap();
    }
    return 0;
}
