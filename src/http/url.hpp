#pragma once
// Text forms of URLs, cookies and HTML: percent-decoding, query strings, cookie headers,
// escaping.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wren::http::url {

// Decodes %XX escapes (and "+" as a blank when `plusIsSpace`); none when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);
// The same into `out` (its buffer reused); false when an escape is malformed.
bool UnescapeInto(std::string& out, std::string_view s, bool plusIsSpace);

// Escapes a path element for use in an href: everything but unreserved characters and "/".
std::string EscapePath(std::string_view s);

// The pairs of a query string in order; pairs that do not decode are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The value of cookie `name` in a "Cookie" header value (quotes around the value dropped).
std::optional<std::string> FindCookie(std::string_view header, std::string_view name);

// "/a/./b/../c" -> "/a/c": the lexical clean of a rooted path; never rises above "/".
std::string CleanPath(std::string_view p);
// True when CleanPath would give `p` back unchanged.
bool IsCleanPath(std::string_view p);

// Appends `s` with control characters written as \xNN, so a request path cannot break or
// forge console lines.
void AppendLogSafe(std::string& out, std::string_view s);

// & < > " ' as HTML character references.
std::string HtmlEscape(std::string_view s);

// "authorization" -> "Authorization", "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace wren::http::url
