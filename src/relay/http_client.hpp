#pragma once
// One outgoing HTTP/1.1 request with Boost.Beast: http:// or https:// (the peer's certificate
// checked against the system's roots and the host name). Blocking: for the relay's own
// threads, never an I/O thread.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace wren::relay {

struct OutRequest {
    std::string Method = "POST";
    std::string Url;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::chrono::milliseconds Timeout{10'000};  // the whole exchange
};

struct OutResponse {
    int Status = 0;
    std::string Body;
};

// The answer, whatever its status; an error when no answer came (refused, timed out,
// certificate refused, malformed address).
Result<OutResponse> Send(const OutRequest& r);

struct UrlParts {
    bool Tls = false;
    std::string Host, Port, Target;
};
// "http://host[:port][/path?query]" or https; anything else is refused.
Result<UrlParts> SplitUrl(std::string_view url);

}  // namespace wren::relay
