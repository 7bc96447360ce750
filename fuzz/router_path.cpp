// Request targets through percent-decoding and the route table: static, parameter and
// catch-all routes; the trailing-slash variant and its escaped redirect; the query string
// and the path cleaning of static files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http/url.hpp"

namespace {

using namespace wren::http;

const Router& table() {
    static const Router* r = [] {
        auto* t = new Router;
        for (const char* p :
             {"/article/create", "/article/delete/:id", "/article/list", "/article/detail/:id", "/category/list/",
              "/upload/:kind/:name", "/asset/images/*filepath", "/", "/a/b/c", "/a/:x/d", "/a/b/*rest"}) {
            t->Add(Route{.method = "GET", .pattern = p});
        }
        t->Add(Route{.method = "POST", .pattern = "/article/update"});
        return t;
    }();
    return *r;
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const size_t q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) (void)url::ParseQuery(target.substr(q + 1));

    std::string path;
    if (!url::UnescapeInto(path, rawPath, false)) return 0;
    (void)url::Unescape(rawPath, true);
    // What the redirect writes decodes to what it was made from.
    if (url::Unescape(url::EscapePath(path), false) != path) __builtin_trap();

    for (const char* method : {"GET", "POST"}) {
        Params params;
        if (table().Find(method, path, params)) {
            // Parameters are views into the path they were matched in.
            for (const auto& [name, value] : params)
                if (!within(value, path)) __builtin_trap();
        }
        std::string variant;
        if (table().HasSlashVariant(method, path, &variant)) (void)url::EscapePath(variant);
    }

    if (!path.empty() && path.front() == '/') {
        const std::string clean = url::CleanPath(path);
        // Cleaning is idempotent and agrees with the quick check.
        if (url::CleanPath(clean) != clean || !url::IsCleanPath(clean)) __builtin_trap();
        if (url::IsCleanPath(path) != (clean == path)) __builtin_trap();
    }
    return 0;
}
