#pragma once
// A static file server for a route ".../*filepath": files and directory listings under
// `root` (relative to the working directory, looked up on every request so the directory
// may appear after start). Content types by extension, Last-Modified with
// If-Modified-Since / If-Unmodified-Since, single byte ranges with If-Range, index.html for
// directories. No request path leaves `root`: ".." is resolved lexically first, and every
// lookup is confined beneath the directory, symbolic links included. While the process is
// out of descriptors the answer is 503, never 404.
#include <string>

#include "http/context.hpp"

namespace wren::http {

HandlerFunc StaticFiles(std::string root);

}  // namespace wren::http
