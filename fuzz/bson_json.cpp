// The BSON-to-JSON writer of list answers on any document libbson accepts, nested and
// malformed ones included; its output is always valid JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "db/bson_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bson_t doc;
    if (!bson_init_static(&doc, data, size)) return 0;
    wren::json::Writer w;
    wren::db::WriteBsonJson(w, doc);
    if (!nlohmann::json::accept(w.Out())) __builtin_trap();
    return 0;
}
