// The paging and filter parameters of list requests: "page" and "size" texts, the "query"
// filter, and the BSON filters and diagnostic text made from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/paging.hpp"
#include "api/resource.hpp"
#include "db/repo/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wren;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line is a page parameter, the rest the filter.
    const size_t nl = text.find('\n');
    (void)api::ParsePageParam(std::string(text.substr(0, nl)), 1);
    const std::string_view filterText = nl == std::string_view::npos ? text : text.substr(nl + 1);
    const api::FilterMap filter = api::ParseFilter(filterText);
    repo::Map map = api::resource::ToRepoMap(filter);
    (void)repo::ToString(map);
    (void)repo::BuildDocFilter(map);
    (void)repo::BuildPageFilter(map);
    (void)repo::BuildListFilter(map);
    return 0;
}
