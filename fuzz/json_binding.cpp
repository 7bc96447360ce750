// The JSON binding of request bodies into each content record; a bound record's own JSON
// form binds again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/bson_util.hpp"
#include "db/model/record.hpp"
#include "store/mongo.hpp"

namespace {

using namespace wren;

template <model::Record R>
void bindOne(std::string_view body) {
    R r;
    if (!model::BindJson(body, r)) return;
    // A bound record's JSON form binds again; after that one pass (which may turn -0 into
    // 0, read back as a whole number) the form is stable.
    R again;
    if (!model::BindJson(model::ToJson(r), again)) __builtin_trap();
    const std::string once = model::ToJson(again);
    R third;
    if (!model::BindJson(once, third) || model::ToJson(third) != once) __builtin_trap();
    mongo::StackBson doc;
    model::AppendBson(r, doc.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: bindOne<model::Category>(body); break;
        case 1: bindOne<model::Article>(body); break;
        case 2: bindOne<model::Banner>(body); break;
        default: bindOne<model::Report>(body); break;
    }
    return 0;
}
