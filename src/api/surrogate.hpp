#pragma once
// What a content read depends on, named for a shared cache in front (Surrogate-Key and
// Varnish's xkey), so that each content event can purge exactly what it changed.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace wren::api {

// The names of an answer of the content read `pattern` ("/article/detail/:id"):
//   a list or search     "<resource>-list"
//   a detail             "<resource> <resource>:<id>", and for an article "category:<cid>"
//                        of the answer's category
//   an article by category (type=category) "article-list category:<id>"
// Empty for a route that reads no content.
std::string SurrogateKeys(std::string_view pattern, std::string_view id, std::string_view type, std::string_view body);

// After a content read: the names, and with `sharedMaxAge` above 0 a successful answer
// becomes keepable by shared caches for that long ("public, max-age=0, s-maxage=N": browsers
// still ask again with the tag each time).
http::HandlerFunc SurrogateHeaders(int64_t sharedMaxAge);

}  // namespace wren::api
