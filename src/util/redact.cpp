#include "util/redact.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/ascii.hpp"

namespace wren::redact {
namespace {

struct Span {
    size_t begin = 0, end = 0;  // the secret's bytes, [begin, end); empty when there is none
    bool empty() const { return begin == end; }
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool schemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Blanks may stand between a list's "," and the next URL.
bool startsWithScheme(std::string_view s) {
    while (!s.empty() && ascii::IsBlank(s.front())) s.remove_prefix(1);
    if (s.empty() || !isAlpha(s[0])) return false;
    size_t n = 1;
    while (n < s.size() && schemeChar(s[n])) ++n;
    return s.substr(n).starts_with("://");
}

// Where the user part of the URL may start (after "scheme://", else at the start), and the scheme.
size_t authorityStart(std::string_view url, std::string_view& scheme) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) {
        scheme = {};
        return 0;
    }
    size_t b = sep;
    while (b > 0 && schemeChar(url[b - 1])) --b;
    scheme = url.substr(b, sep - b);
    return sep + 3;
}

// The NATS client reads a user part without ":" as a token, and a URL without scheme as nats://.
bool tokenScheme(std::string_view scheme) {
    if (scheme.empty()) return true;
    for (std::string_view s : {"nats", "tls", "ws", "wss"}) {
        if (ascii::EqualFold(scheme, s)) return true;
    }
    return false;
}

// Where the secret of one URL lies.
Span secretSpan(std::string_view url) {
    std::string_view scheme;
    const size_t start = authorityStart(url, scheme);
    // The last "@" ends the user part: a password with a raw "/", "?", "#" or "@" is still masked whole.
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at <= start) return {};
    const size_t colon = url.find(':', start);
    if (colon < at) return {colon + 1, at};
    if (tokenScheme(scheme)) return {start, at};
    return {};
}

// Calls `each` with every URL of a list. In a list that names schemes a URL ends only at a
// "," that a scheme follows; a list without schemes is split at every ",".
template <class F>
void forEachUrl(std::string_view urls, F&& each) {
    const bool bySchemes = urls.find("://") != std::string_view::npos;
    size_t from = 0;
    for (size_t c = urls.find(','); c != std::string_view::npos; c = urls.find(',', c + 1)) {
        if (bySchemes && !startsWithScheme(urls.substr(c + 1))) continue;
        each(urls.substr(from, c - from), true);
        from = c + 1;
    }
    each(urls.substr(from), false);
}

// Query parameters whose value is a secret: the token lookup reads "token".
constexpr std::string_view kSecretParams[] = {"token"};

// Whether a raw name starting with `c` may decode to a secret's name.
bool mayStartSecretName(char c) {
    if (c == '%') return true;
    for (std::string_view name : kSecretParams) {
        if (ascii::Lower(c) == name[0]) return true;
    }
    return false;
}

// Whether the raw key, decoded as the query parser decodes it, names a secret (any letter case).
bool secretName(std::string_view raw) {
    for (std::string_view name : kSecretParams) {
        size_t i = 0, j = 0;
        for (; i < raw.size() && j < name.size(); ++j) {
            char c = raw[i];
            if (c == '%') {
                if (i + 2 >= raw.size() || ascii::HexValue(raw[i + 1]) < 0 || ascii::HexValue(raw[i + 2]) < 0) break;
                c = static_cast<char>(ascii::HexValue(raw[i + 1]) * 16 + ascii::HexValue(raw[i + 2]));
                i += 3;
            } else {
                if (c == '+') c = ' ';
                ++i;
            }
            if (ascii::Lower(c) != name[j]) break;
        }
        if (i == raw.size() && j == name.size()) return true;
    }
    return false;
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
// Where URL parsers split a user part: a secret's pieces between them show up alone.
constexpr std::string_view kSplitters = "@:/?#,";

// Characters a host name or a word may hold: a piece next to one is part of another word.
bool wordChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'; }

struct Registry {
    std::mutex mu;
    std::vector<std::string> secrets;
    std::vector<std::string> pieces;  // of the secrets, between kSplitters
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: driver threads may log at exit
    return *r;
}

void addOnce(std::vector<std::string>& list, std::string_view s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

// The length of the longest piece that stands alone in `text` at `at`; 0 when none does.
size_t standalonePiece(std::string_view text, size_t at, const std::vector<std::string>& pieces) {
    if (at > 0 && wordChar(text[at - 1])) return 0;
    size_t best = 0;
    for (const std::string& p : pieces) {
        if (p.size() <= best || !text.substr(at).starts_with(p)) continue;
        const size_t after = at + p.size();
        if (after == text.size() || !wordChar(text[after])) best = p.size();
    }
    return best;
}

}  // namespace

std::string MaskUrlPassword(std::string_view urls) {
    std::string out;
    forEachUrl(urls, [&](std::string_view url, bool comma) {
        const Span s = secretSpan(url);
        if (s.empty()) {
            out += url;
        } else {
            out += url.substr(0, s.begin);
            out += kMask;
            out += url.substr(s.end);
        }
        if (comma) out += ',';
    });
    return out;
}

std::vector<std::string_view> SplitUrlList(std::string_view urls) {
    std::vector<std::string_view> out;
    forEachUrl(urls, [&](std::string_view url, bool) {
        while (!url.empty() && ascii::IsBlank(url.front())) url.remove_prefix(1);
        // Empty entries of a list with schemes stay with the URL before them ("h:1,,"): no URL ends in ",".
        while (!url.empty() && (ascii::IsBlank(url.back()) || url.back() == ',')) url.remove_suffix(1);
        if (!url.empty()) out.push_back(url);
    });
    return out;
}

std::string_view UrlPassword(std::string_view url) {
    const Span s = secretSpan(url);
    return url.substr(s.begin, s.end - s.begin);
}

std::string MaskRedisPassword(std::string_view addr) {
    const size_t first = addr.find('#');
    std::string out = MaskUrlPassword(addr.substr(0, first));
    if (first == std::string_view::npos) return out;
    size_t third = first;
    for (int i = 0; i < 2 && third != std::string_view::npos; ++i) third = addr.find('#', third + 1);
    if (third == std::string_view::npos) {
        out += addr.substr(first);
        return out;
    }
    out += addr.substr(first, third + 1 - first);
    if (third + 1 < addr.size()) out += kMask;
    return out;
}

void AppendQueryMasked(std::string& out, std::string_view query) {
    const size_t n = query.size();
    size_t copied = 0;  // the query up to here is in `out` already
    // One pass over the pairs; only a name that may decode to a secret's is looked at closer,
    // and the query is copied in as few pieces as there are secrets in it.
    for (size_t i = 0; i < n;) {
        if (mayStartSecretName(query[i])) {
            size_t k = i;
            while (k < n && query[k] != '=' && query[k] != '&' && query[k] != ';') ++k;
            if (k < n && query[k] == '=' && secretName(query.substr(i, k - i))) {
                out.append(query.data() + copied, k + 1 - copied);
                // The parser ends a value only at "&": all of it up to there is the secret.
                size_t v = k + 1;
                while (v < n && query[v] != '&') ++v;
                if (v > k + 1) out += kMask;
                copied = v;
                i = v;
            }
        }
        while (i < n && query[i] != '&' && query[i] != ';') ++i;
        if (i < n) ++i;
    }
    out.append(query.data() + copied, n - copied);
}

void RegisterSecret(std::string_view secret) {
    if (secret.empty()) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    addOnce(r.secrets, secret);
    for (size_t from = 0; from <= secret.size();) {
        const size_t cut = std::min(secret.find_first_of(kSplitters, from), secret.size());
        if (cut > from) addOnce(r.pieces, secret.substr(from, cut - from));
        from = cut + 1;
    }
}

void RegisterUrlPasswords(std::string_view urls) {
    forEachUrl(urls, [](std::string_view url, bool) { RegisterSecret(UrlPassword(url)); });
}

std::string Scrub(std::string_view text) {
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    if (r.secrets.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t masked = standalonePiece(text, i, r.pieces);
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
