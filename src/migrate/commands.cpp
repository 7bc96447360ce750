/*
 * Turns the text of a migration file into BSON commands the driver can run, and turns a command
 * and its reply back into words for an error. ParseCommands checks the outer shape of the text
 * itself, leaves the parsing to libbson's JSON reader and copies each array element out.
 * WriteFailure looks inside a reply for a refused write, and PrintableCommand renders the command
 * to blame. They share no state, and what they return owns its memory.
 */
#include "migrate/commands.hpp"

#include <fmt/format.h>

#include "store/mongo.hpp"
#include "util/redact.hpp"

namespace wren::migrate {
namespace {

std::unexpected<Error> unmarshalError(std::string_view why) {
    return Fail(fmt::format("unmarshaling json error: {}", why));
}

// The "errmsg" and "code" of a write error document.
Error writeError(const uint8_t* data, uint32_t len) {
    // A view over the caller's bytes, not a copy: it holds while the reply lives, and the message
    // is copied out before the return.
    bson_t doc;
    if (!bson_init_static(&doc, data, len)) return Error("a malformed write error");
    bson_iter_t it;
    std::string message = bson_iter_init_find(&it, &doc, "errmsg") && BSON_ITER_HOLDS_UTF8(&it)
                              ? bson_iter_utf8(&it, nullptr)
                              : "a write failed";
    const int code = bson_iter_init_find(&it, &doc, "code") && BSON_ITER_HOLDS_NUMBER(&it)
                         ? static_cast<int>(bson_iter_as_int64(&it))
                         : 0;
    return Error(std::move(message), code);
}

}  // namespace

// An entry with "code" 11000 in "writeErrors" gives an Error with its "errmsg" and 11000. A
// "writeConcernError" counts only when no write error was found.
std::optional<Error> WriteFailure(const bson_t* reply) {
    bson_iter_t it, item;
    uint32_t len;
    const uint8_t* data;
    if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &item)) {
        while (bson_iter_next(&item)) {
            if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
            bson_iter_document(&item, &len, &data);
            return writeError(data, len);
        }
    }
    if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &len, &data);
        return writeError(data, len);
    }
    return std::nullopt;
}

std::string PrintableCommand(const bson_t* command) {
    mongo::BsonPtr shown;
    bson_iter_t it;
    if (bson_iter_init_find(&it, command, "pwd")) {
        // A copy is built only when there is something to mask. It keeps the order of the fields,
        // because the first one names the command.
        shown.reset(bson_new());
        bson_iter_init(&it, command);
        while (bson_iter_next(&it)) {
            if (std::string_view(bson_iter_key(&it)) == "pwd") {
                BSON_APPEND_UTF8(shown.get(), "pwd", std::string(redact::kMask).c_str());
            } else {
                // With a null key the field is appended under its own name.
                bson_append_iter(shown.get(), nullptr, 0, &it);
            }
        }
        command = shown.get();
    }
    size_t len = 0;
    mongo::TextPtr text(bson_as_canonical_extended_json(command, &len));
    // The conversion gives null for a document it cannot render, such as one with invalid UTF-8;
    // the text is then empty.
    return text ? std::string(text.get(), len) : std::string();
}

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
    // A second read must find the end of the input (0). One more document or a parse error means
    // that something follows the array.
    const int after = bson_json_reader_read(reader.get(), rest.get(), &err);
    if (after < 0) return unmarshalError(err.message);
    if (after > 0) return unmarshalError("text follows the array");
    std::vector<mongo::BsonPtr> commands;
    bson_iter_t it;
    bson_iter_init(&it, array.get());
    while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
            // Each earlier element added one command, so the count is this element's index: in
            // [{...}, 5] the 5 is element 1.
            return unmarshalError(fmt::format("element {} of the array is not a document", commands.size()));
        }
        uint32_t len;
        const uint8_t* data;
        bson_iter_document(&it, &len, &data);
        // The bytes belong to the array, which is freed on return, so each command gets its own
        // copy.
        commands.emplace_back(bson_new_from_data(data, len));
        if (!commands.back()) return unmarshalError("a command document is malformed");
    }
    return commands;
}

}  // namespace wren::migrate
