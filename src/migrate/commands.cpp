#include "migrate/commands.hpp"

#include <fmt/format.h>

#include "store/mongo.hpp"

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
    // Read as a stream, so that text after the array is refused too.
    mongo::JsonReaderPtr reader(bson_json_data_reader_new(false, 0));
    bson_json_data_reader_ingest(reader.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    mongo::BsonPtr array(bson_new());
    bson_error_t err;
    const int read = bson_json_reader_read(reader.get(), array.get(), &err);
    if (read < 0) return unmarshalError(err.message);
    if (read == 0) return unmarshalError("the content is empty");
    mongo::BsonPtr rest(bson_new());
    const int after = bson_json_reader_read(reader.get(), rest.get(), &err);
    if (after < 0) return unmarshalError(err.message);
    if (after > 0) return unmarshalError("text follows the array");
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
