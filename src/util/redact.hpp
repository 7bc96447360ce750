#pragma once
// Masks secrets in printed values: every printed secret becomes the same fixed run of
// asterisks, so no character of it, nor its length, ever reaches the console. Every line
// that prints a URL, an address or a request's query goes through these functions.
#include <string>
#include <string_view>
#include <vector>

namespace wren::redact {

inline constexpr std::string_view kMask = "******";

// The URL (or a comma-separated list of URLs) with the secret of each user part replaced
// by kMask: "nats://u:p@h:4222" -> "nats://u:******@h:4222". The last "@" ends the user
// part, so a password holding a raw "/", "?", "#", "@" or ":" is masked whole (a
// credential-free URL with an "@" in its query may lose more than its password). In a
// list that names schemes, a new URL starts only at a "," followed by "scheme://" (blanks may stand between), so a
// raw "," inside a password does not split it. A NATS URL's user part without a password
// is a token and is masked too: "nats://tok@h" -> "nats://******@h".
std::string MaskUrlPassword(std::string_view urls);

// The URLs of a comma-separated list, split where MaskUrlPassword splits it (so what is
// masked is what is used), with the blanks around each taken off and empty entries left out.
std::vector<std::string_view> SplitUrlList(std::string_view urls);

// The secret of the URL's user part, as MaskUrlPassword finds it; empty when there is none.
std::string_view UrlPassword(std::string_view url);

// A Redis address "addr#db#user#password" with everything after the third "#" masked (a
// password holding "#" never shows either) and the server address masked as a URL.
std::string MaskRedisPassword(std::string_view addr);

// Appends a request's raw query with the value of every parameter that carries a secret
// ("token") replaced by kMask. The name is matched as the query parser decodes it
// (percent escapes, "+"), in any letter case, after "&" or ";". Allocates nothing beyond
// what `out` needs for the text itself: it runs for every logged request.
void AppendQueryMasked(std::string& out, std::string_view query);

// Outside libraries quote parts of what they were given in their own texts: a driver that
// splits a password with a raw "@" names its tail as a host ("Failed to resolve
// 'ret1@127.0.0.1'"). A secret registered here, before such a library sees it, is masked
// by Scrub in every text of that library. Safe from any thread.
void RegisterSecret(std::string_view secret);

// Registers the secret of each URL of a list, as MaskUrlPassword finds them.
void RegisterUrlPasswords(std::string_view urls);

// The text with every part of it that is a piece of a registered secret masked: the whole
// secret, any run of at least four of its characters, a shorter run when an "@" follows
// it (a misread user part), and any part of it between the characters a URL parser splits
// at ("@ : / ? # ,") that stands alone in the text ("Failed to resolve 'xyz'"). Texts
// without a registered secret come back unchanged.
std::string Scrub(std::string_view text);

}  // namespace wren::redact
