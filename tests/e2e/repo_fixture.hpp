#pragma once
// A database of its own for each repository test, on the stack's MongoDB (FerretDB in
// development); dropped at the end. Skips when the stack is not configured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/repo/repo.hpp"
#include "store/mongo.hpp"
#include "support/stack.hpp"

namespace wren::testing {

class RepoDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string url = e2e::StackMongo();
        if (url.empty()) GTEST_SKIP() << "local stack not configured: eval \"$(scripts/stack env)\"";
        mongo::Init();
        bson_error_t err;
        mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
        ASSERT_TRUE(uri) << err.message;
        mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
        ASSERT_NE(pool, nullptr);
        mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
        mongo_.Client = mongo::PoolPtr(pool, mongo::PoolDeleter{});
        mongo_.Database = e2e::UniqueName("repo");
    }

    void TearDown() override {
        if (!mongo_.Client) return;
        mongo::PooledClient client(mongo_.Client.get());
        mongo::DatabasePtr database(mongoc_client_get_database(client.get(), mongo_.Database.c_str()));
        bson_error_t err;
        EXPECT_TRUE(mongoc_database_drop(database.get(), &err)) << err.message;
    }

    repo::RepoSession Session() const { return repo::NewRepoSession(mongo_); }

    // Every stored document of the collection, as canonical Extended JSON, in natural order.
    std::vector<std::string> StoredDocs(const std::string& collection) const {
        std::vector<std::string> out;
        auto coll = mongo_.GetCollection(collection);
        if (!coll) return out;
        mongo::BsonPtr filter(bson_new());
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), nullptr, nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            size_t len = 0;
            char* text = bson_as_canonical_extended_json(doc, &len);
            out.emplace_back(text, len);
            bson_free(text);
        }
        return out;
    }

    db::MongoDB mongo_;
};

}  // namespace wren::testing
