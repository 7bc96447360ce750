/*
 * Both directions go through libbson, so a test can compare actual and expected documents as plain
 * strings.
 */
#pragma once
// Test helpers: BSON documents as canonical Extended JSON text and back.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/mongo.hpp"

namespace wren::testing {

inline std::string CanonicalJson(const bson_t& doc) {
    size_t len = 0;
    char* s = bson_as_canonical_extended_json(&doc, &len);
    std::string out(s, len);
    // The text belongs to libbson's allocator, so it is copied and then released with bson_free.
    bson_free(s);
    return out;
}

inline mongo::BsonPtr BsonFromJson(std::string_view json) {
    bson_error_t err;
    mongo::BsonPtr doc(
        bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
    // A parse failure marks the test failed but does not stop it; the caller still gets the null
    // pointer.
    EXPECT_TRUE(doc) << err.message << " in " << json;
    return doc;
}

}  // namespace wren::testing
