#include "util/redact.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace wren::redact {
namespace {

struct Span {
    size_t begin = 0, end = 0;  // the password's bytes, [begin, end); begin 0 when there is none
};

// Where the password of one URL lies.
Span passwordSpan(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" ends the user part: a password with a raw "/" or "@" is still masked whole.
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return {};
    const size_t colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return {};
    return {colon + 1, at};
}

std::string maskOne(std::string_view url) {
    const Span p = passwordSpan(url);
    if (p.begin == 0) return std::string(url);  // no user part with a password
    std::string out(url.substr(0, p.begin));
    out += kMask;
    out += url.substr(p.end);
    return out;
}

// The length of the longest run of `text` from `at` that also occurs in `secret`.
size_t longestRun(std::string_view text, size_t at, std::string_view secret) {
    size_t best = 0;
    for (size_t j = 0; j < secret.size(); ++j) {
        size_t n = 0;
        while (at + n < text.size() && j + n < secret.size() && text[at + n] == secret[j + n]) ++n;
        best = std::max(best, n);
    }
    return best;
}

constexpr size_t kMinRun = 4;

struct Registry {
    std::mutex mu;
    std::vector<std::string> secrets;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: driver threads may log at exit
    return *r;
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

std::string_view UrlPassword(std::string_view url) {
    const Span p = passwordSpan(url);
    return url.substr(p.begin, p.end - p.begin);
}

void RegisterSecret(std::string_view secret) {
    if (secret.empty()) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    if (std::find(r.secrets.begin(), r.secrets.end(), secret) == r.secrets.end()) r.secrets.emplace_back(secret);
}

void RegisterUrlPasswords(std::string_view urls) {
    for (;;) {
        const size_t comma = urls.find(',');
        RegisterSecret(UrlPassword(urls.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        urls.remove_prefix(comma + 1);
    }
}

std::string Scrub(std::string_view text) {
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    if (r.secrets.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t masked = 0;
        for (const std::string& s : r.secrets) {
            const size_t n = longestRun(text, i, s);
            const bool beforeAt = i + n < text.size() && text[i + n] == '@';
            if (n > 0 && (n >= std::min(kMinRun, s.size()) || beforeAt)) masked = std::max(masked, n);
        }
        if (masked == 0) {
            out += text[i++];
            continue;
        }
        out += kMask;
        i += masked;
    }
    return out;
}

}  // namespace wren::redact
