#pragma once
// Direct access to a test's database, for fixtures written and checked beside the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/mongo.hpp"

namespace wren::e2e {

class MongoFixture {
public:
    explicit MongoFixture(const std::string& url, std::string db) : db_(std::move(db)) {
        mongo::Init();
        bson_error_t err;
        mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
        if (uri) client_.reset(mongoc_client_new_from_uri(uri.get()));
    }

    // Inserts documents given as Extended JSON ({"$date": ms}, {"$oid": hex}).
    void Insert(const std::string& collection, const std::vector<std::string>& docs) {
        mongo::CollectionPtr c(mongoc_client_get_collection(client_.get(), db_.c_str(), collection.c_str()));
        for (const auto& d : docs) {
            bson_error_t err;
            mongo::BsonPtr b(
                bson_new_from_json(reinterpret_cast<const uint8_t*>(d.data()), static_cast<ssize_t>(d.size()), &err));
            ASSERT_TRUE(b) << err.message << " in " << d;
            ASSERT_TRUE(mongoc_collection_insert_one(c.get(), b.get(), nullptr, nullptr, &err)) << err.message;
        }
    }

    // The stored document with that "_id" as canonical Extended JSON; null when none.
    nlohmann::ordered_json FindById(const std::string& collection, const std::string& hex) {
        mongo::CollectionPtr c(mongoc_client_get_collection(client_.get(), db_.c_str(), collection.c_str()));
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, hex.c_str());
        mongo::BsonPtr filter(BCON_NEW("_id", BCON_OID(&oid)));
        mongo::CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
        const bson_t* doc;
        if (!mongoc_cursor_next(cur.get(), &doc)) return nullptr;
        size_t len;
        char* text = bson_as_canonical_extended_json(doc, &len);
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(std::string(text, len), nullptr, false, false);
        bson_free(text);
        return j;
    }

    // Keys of the stored document, in stored order.
    std::vector<std::string> KeysOf(const std::string& collection, const std::string& hex) {
        std::vector<std::string> keys;
        const nlohmann::ordered_json doc = FindById(collection, hex);
        for (const auto& [k, v] : doc.items()) keys.push_back(k);
        return keys;
    }

    // Documents of the collection matching `filter` (Extended JSON); -1 when the count fails.
    int64_t Count(const std::string& collection, const std::string& filter = "{}") {
        mongo::CollectionPtr c(mongoc_client_get_collection(client_.get(), db_.c_str(), collection.c_str()));
        bson_error_t err;
        mongo::BsonPtr f(bson_new_from_json(reinterpret_cast<const uint8_t*>(filter.data()),
                                            static_cast<ssize_t>(filter.size()), &err));
        if (!f) return -1;
        return mongoc_collection_count_documents(c.get(), f.get(), nullptr, nullptr, nullptr, &err);
    }

private:
    std::string db_;
    mongo::ClientPtr client_;
};

}  // namespace wren::e2e
