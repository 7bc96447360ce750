#pragma once
// Conditional GETs: every JSON answer of a read route carries a strong entity tag (a hash
// of its bytes) and "Cache-Control: no-cache", so a client may keep the answer but asks
// again each time; an If-None-Match naming the current tag is answered 304 with no body.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace wren::api {

// The strong tag of these bytes, quoted: "\"" + 32 hex digits of their SHA-256 + "\"".
std::string EntityTag(std::string_view body);

// Whether an If-None-Match value names `tag`: "*", or a comma-separated list of tags
// compared weakly (a "W/" prefix is ignored), as RFC 9110 says for GET.
bool NoneMatchNames(std::string_view header, std::string_view tag);

// The stage: after the handler, tags a 200 JSON answer (keeping a tag set before it, as a
// cached answer's) and turns it into 304 when the request's If-None-Match names the tag.
http::HandlerFunc ConditionalGets();

}  // namespace wren::api
