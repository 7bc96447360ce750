#include "util/redact.hpp"

namespace wren::redact {
namespace {

std::string maskOne(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" ends the user part: a password with a raw "/" or "@" is still masked whole.
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const size_t colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out += kMask;
    out += url.substr(at);
    return out;
}

}  // namespace

std::string MaskUrlPassword(std::string_view urls) {
    std::string out;
    for (;;) {
        const size_t comma = urls.find(',');
        out += maskOne(urls.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        out += ',';
        urls.remove_prefix(comma + 1);
    }
}

}  // namespace wren::redact
