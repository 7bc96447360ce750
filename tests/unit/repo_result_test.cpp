/*
 * Serialises the repository's result types with repo::WriteJson and compares the whole text, so
 * key order and spelling count too.
 */
#include <gtest/gtest.h>

#include "db/repo/result.hpp"
#include "repo_bson_text.hpp"

namespace {

using namespace wren;
using wren::testing::BsonFromJson;

template <class T>
std::string toJson(const T& value) {
    // Each call uses its own writer, so no output carries over between checks.
    json::Writer w;
    repo::WriteJson(w, value);
    return w.Take();
}

// The summaries keep their fixed keys; a page lists its documents in cursor order.
TEST(RepoResult, JsonForms) {
    EXPECT_EQ(toJson(repo::DeleteSummary{1}), R"({"DeletedCount":1})");
    EXPECT_EQ(toJson(repo::UpdateSummary{0, 0, 0}),
              R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})");

    repo::PageResult page;
    // The input has "name" before "_id"; the expected text has them sorted, while the two
    // documents stay in push order.
    page.List.Push(*BsonFromJson(R"({"name":"b","_id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"},"sort":2})"));
    page.List.Push(*BsonFromJson(R"({"name":"a"})"));
    page.Total = 12;
    page.Page = 2;
    // Total, page and size are written as set, not worked out from the list: two documents go with
    // a total of 12 and a size of -1.
    page.Size = -1;
    EXPECT_EQ(page.List.size(), 2u);
    EXPECT_EQ(
        toJson(page),
        R"({"list":[{"_id":"650a4e2f8b3c1d0e9f7a6b5c","name":"b","sort":2},{"name":"a"}],"total":12,"page":2,"size":-1})");
    EXPECT_EQ(toJson(repo::PageResult{}), R"({"list":[],"total":0,"page":0,"size":0})");
}

}  // namespace
