#include <gtest/gtest.h>

#include "db/repo/filter.hpp"
#include "repo_bson_text.hpp"

namespace {

using namespace wren;
using namespace wren::repo;
using wren::testing::BsonFromJson;
using wren::testing::CanonicalJson;

std::string canonical(const mongo::BsonPtr& doc) { return CanonicalJson(*doc); }
std::string expected(std::string_view json) { return CanonicalJson(*BsonFromJson(json)); }

Map mixedQuery() {
    return Map{{"name", ""},
               {"pid", "top"},
               {"isHome", nullptr},
               {"sort", 1.0},
               {"stage", int64_t{2}},
               {"ok", false},
               {"_id", "650A4E2F8B3C1D0E9F7A6B5C"},
               {"cid", db::ObjectId{}}};
}

// Each search keeps or drops empty texts and nulls by its own rule; only the
// single-document search turns an "_id" text into an ObjectID.
TEST(RepoFilter, RulesPerOperation) {
    EXPECT_EQ(
        canonical(BuildDocFilter(mixedQuery())),
        expected(R"({"name":"","pid":"top","isHome":null,"sort":{"$numberDouble":"1.0"},"stage":{"$numberLong":"2"},)"
                 R"("ok":false,"_id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"},"cid":{"$oid":"000000000000000000000000"}})"));
    EXPECT_EQ(canonical(BuildPageFilter(mixedQuery())),
              expected(R"({"pid":"top","sort":{"$numberDouble":"1.0"},"stage":{"$numberLong":"2"},"ok":false,)"
                       R"("_id":"650A4E2F8B3C1D0E9F7A6B5C","cid":{"$oid":"000000000000000000000000"}})"));
    EXPECT_EQ(
        canonical(BuildListFilter(mixedQuery())),
        expected(R"({"pid":"top","isHome":null,"sort":{"$numberDouble":"1.0"},"stage":{"$numberLong":"2"},"ok":false,)"
                 R"("_id":"650A4E2F8B3C1D0E9F7A6B5C","cid":{"$oid":"000000000000000000000000"}})"));
    EXPECT_EQ(canonical(BuildPageFilter(Map{})), "{ }");
    // A condition document goes through as a nested document (libbson's reader would take
    // {"$regex": ...} for a regular-expression value, so the text is spelled out).
    EXPECT_EQ(canonical(BuildPageFilter(Map{{"title", RegexCondition("a\\.b")}})),
              R"({ "title" : { "$regex" : "a\\.b" } })");
}

// A malformed "_id" text becomes the zero identifier, which matches nothing; no error.
TEST(RepoFilter, MalformedIdIsZero) {
    for (const char* id : {"zzz", "", "650a4e2f8b3c1d0e9f7a6b5g", "650a4e2f8b3c1d0e9f7a6b5c0"}) {
        EXPECT_EQ(canonical(BuildDocFilter(Map{{"_id", id}})),
                  expected(R"({"_id":{"$oid":"000000000000000000000000"}})"))
            << id;
    }
    EXPECT_EQ(canonical(BuildDocFilter(Map{{"_id", 5.0}})), expected(R"({"_id":{"$numberDouble":"5.0"}})"));
}

// The map keeps insertion order; setting a key again replaces its value in place.
TEST(RepoFilter, MapOrder) {
    Map m{{"b", 1.0}, {"a", "x"}};
    m.Set("c", true);
    m.Set("b", db::ObjectId::Parse("650a4e2f8b3c1d0e9f7a6b5c"));
    EXPECT_TRUE(m.Erase("a"));
    EXPECT_FALSE(m.Erase("a"));
    EXPECT_EQ(ToString(m), R"({"b":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"},"c":true})");
    ASSERT_NE(m.Find("c"), nullptr);
    EXPECT_EQ(m.Find("zz"), nullptr);
    EXPECT_EQ(ToString(Map{{"key", "<a>"}, {"n", nullptr}, {"t", RegexCondition("x")}}),
              R"({"key":"\u003ca\u003e","n":null,"t":{"$regex":"x"}})");
}

// Identifiers are exactly 24 hexadecimal characters in either case.
TEST(RepoObjectId, Parsing) {
    EXPECT_EQ(db::ObjectId::FromHex("650A4E2F8B3C1D0E9F7A6B5C")->Hex(), "650a4e2f8b3c1d0e9f7a6b5c");
    EXPECT_TRUE(db::ObjectId::FromHex("000000000000000000000000")->IsZero());
    for (const char* bad : {"", "650a4e2f8b3c1d0e9f7a6b5", "650a4e2f8b3c1d0e9f7a6b5cd", "650a4e2f8b3c1d0e9f7a6b5 ",
                            "g50a4e2f8b3c1d0e9f7a6b5c"}) {
        EXPECT_FALSE(db::ObjectId::FromHex(bad)) << bad;
        EXPECT_TRUE(db::ObjectId::Parse(bad).IsZero()) << bad;
    }
    EXPECT_FALSE(db::ObjectId::Generate().IsZero());
    EXPECT_NE(db::ObjectId::Generate(), db::ObjectId::Generate());
}

}  // namespace
