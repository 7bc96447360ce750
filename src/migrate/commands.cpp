#include "migrate/commands.hpp"

#include <fmt/format.h>

namespace wren::migrate {
namespace {

std::unexpected<Error> unmarshalError(std::string_view why) {
    return Fail(fmt::format("unmarshaling json error: {}", why));
}

}  // namespace

Result<std::vector<mongo::BsonPtr>> ParseCommands(std::string_view text) {
    // The parser also takes a top-level object, and keys a top-level array "0", "1", ...:
    // only an array is a file's content.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '[') {
        return unmarshalError("the content is not a JSON array of command documents");
    }
    bson_error_t err;
    mongo::BsonPtr array(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<ssize_t>(text.size()), &err));
    if (!array) return unmarshalError(err.message);
    std::vector<mongo::BsonPtr> commands;
    bson_iter_t it;
    bson_iter_init(&it, array.get());
    while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
            return unmarshalError(fmt::format("element {} of the array is not a document", commands.size()));
        }
        uint32_t len;
        const uint8_t* data;
        bson_iter_document(&it, &len, &data);
        commands.emplace_back(bson_new_from_data(data, len));
        if (!commands.back()) return unmarshalError("a command document is malformed");
    }
    return commands;
}

}  // namespace wren::migrate
