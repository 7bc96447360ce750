/*
 * Checks how model records travel between C++ objects, BSON and JSON text. The stored-form cases
 * pass both the record's own output and a hand-written document through CanonicalJson, so the two
 * are compared as text. The decoding cases go the other way, from BSON into a record, and cover
 * both lenient input and refusals. One fully filled Category serves the stored form, the round
 * trip and the JSON form, so a change to it has to be carried into the expected texts of each.
 */
#include <gtest/gtest.h>

#include "db/model/record.hpp"
#include "repo_bson_text.hpp"

namespace {

using namespace wren;
using namespace wren::model;
using wren::testing::BsonFromJson;
using wren::testing::CanonicalJson;

// FromHex's result is dereferenced unchecked here, so both literals must be valid 24-digit
// identifiers.
const ObjectId kId = *ObjectId::FromHex("650a4e2f8b3c1d0e9f7a6b5c");
// Written with capital digits, while the article's expected stored form has the same identifier in
// small ones, so parsing must accept either case.
const ObjectId kCid = *ObjectId::FromHex("650A4E2F8B3C1D0E9F7A6B5D");
// 2023-09-20T01:40:33.123456789Z
const Time kCreated{1695174033, 123456789};
const Time kUpdated{1695174034, 0};

// Starts from an empty document, so the text holds nothing but what AppendBson wrote for the
// record.
template <class R>
std::string stored(const R& r) {
    mongo::BsonPtr doc(bson_new());
    AppendBson(r, doc.get());
    return CanonicalJson(*doc);
}

// Relaxed Extended JSON as libbson reads it: integers as int32 when they fit, else int64.
std::string expected(std::string_view relaxed) { return CanonicalJson(*BsonFromJson(relaxed)); }

// Every Category field is given a value. Sort 0 and IsHome false count as present, so they must be
// stored and must not turn into null in JSON.
Category fullCategory() {
    Category c;
    c.Id = kId;
    c.Pid = "top";
    c.Name = "News";
    c.SubName = "Latest";
    c.Cover = "/asset/images/a.png";
    c.Sort = 0;
    c.Type = "list";
    c.IsHome = false;
    c.CreateTime = kCreated;
    c.UpdateTime = kUpdated;
    return c;
}

// The stored form keeps table order, drops empty values and keeps present zero optionals.
TEST(ModelStored, FormsOfEachRecord) {
    Article a;
    a.Cid = kCid;
    a.Title = "t";
    // 2^40 is 1099511627776, beyond the int32 maximum of 2147483647, so it has to be stored as an
    // int64.
    a.Sort = int64_t{1} << 40;
    Banner b;
    b.Aid = kId;
    b.IsHome = true;
    Report r;
    r.ProjectName = "p";
    // Amount and Stage are both set to 0, yet only Stage is stored: a zero amount counts as empty,
    // while an optional that was set is kept whatever its number.
    r.Amount = 0;
    r.Stage = 0;
    Report paid;
    paid.Amount = 12.5;

    const struct {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"full category", stored(fullCategory()),
         expected(R"({"_id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"},"pid":"top","name":"News","subName":"Latest",
            "cover":"/asset/images/a.png","sort":0,"type":"list","isHome":false,
            "createTime":{"$date":{"$numberLong":"1695174033123"}},"updateTime":{"$date":{"$numberLong":"1695174034000"}}})")},
        {"empty category", stored(Category{}), expected("{}")},
        {"article: zero id left out, large sort as int64", stored(a),
         expected(R"({"cid":{"$oid":"650a4e2f8b3c1d0e9f7a6b5d"},"title":"t","sort":1099511627776})")},
        {"banner", stored(b), expected(R"({"aid":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"},"isHome":true})")},
        {"report: amount 0 left out, stage 0 kept", stored(r), expected(R"({"projectName":"p","stage":0})")},
        {"report: amount as double", stored(paid), expected(R"({"amount":12.5})")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A stored document decodes back into the record it came from, at millisecond precision.
TEST(ModelDecode, RoundTrip) {
    mongo::BsonPtr doc(bson_new());
    AppendBson(fullCategory(), doc.get());
    Category back;
    ASSERT_TRUE(DecodeBson(*doc, back));
    Category want = fullCategory();
    // BSON dates count milliseconds, so 123456789 ns come back as 123 ms, which is 123000000 ns.
    // UpdateTime has no fraction and needs no such change.
    want.CreateTime.Nanos = 123000000;
    // ToJson writes every key, so a field lost on the way would show up as null or as its zero
    // text.
    EXPECT_EQ(ToJson(back), ToJson(want));
}

// Lacking keys and nulls keep zero values; unknown keys are ignored; other integer and
// double forms are read as the field's type.
TEST(ModelDecode, LenientForms) {
    // Here "title" is as unknown to Category as "extra" is, and the array shows that an unknown
    // key's value may have any shape.
    auto doc = BsonFromJson(R"({"extra":[1,2],"name":null,"sort":{"$numberLong":"7"},"isHome":true,"title":"x"})");
    Category c;
    ASSERT_TRUE(DecodeBson(*doc, c));
    EXPECT_EQ(c.Name, "");
    EXPECT_EQ(c.Sort, 7);
    EXPECT_EQ(c.IsHome, true);
    EXPECT_TRUE(c.Id.IsZero());
    EXPECT_TRUE(c.CreateTime.IsZero());

    // One document feeds two records, each picking out its own keys. The double 3.0 has no
    // fraction and is read as the integer 3, whereas 1.5 is refused in WrongTypes.
    auto doc2 = BsonFromJson(R"({"sort":3.0,"amount":5,"stage":{"$numberLong":"-2"}})");
    Article a;
    ASSERT_TRUE(DecodeBson(*doc2, a));
    EXPECT_EQ(a.Sort, 3);
    Report r;
    ASSERT_TRUE(DecodeBson(*doc2, r));
    EXPECT_EQ(r.Amount, 5.0);
    EXPECT_EQ(r.Stage, -2);
}

// A value of the wrong BSON type fails the decoding and names the field.
TEST(ModelDecode, WrongTypes) {
    // Each input holds a single key, so the error can only be about that one. A string of 24 hex
    // digits is still refused for "_id": the value must be a BSON ObjectId.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":5})", R"(cannot decode a 32-bit integer into the text field "name")"},
        {R"({"_id":"650a4e2f8b3c1d0e9f7a6b5c"})", R"(cannot decode a string into the identifier field "_id")"},
        {R"({"sort":1.5})", R"(cannot decode the double 1.5 into the integer field "sort")"},
        {R"({"isHome":1})", R"(cannot decode a 32-bit integer into the boolean field "isHome")"},
        {R"({"createTime":"2023-09-20"})", R"(cannot decode a string into the time field "createTime")"},
    };
    for (const auto& [in, want] : cases) {
        Category c;
        // The parsed document is gone at the end of this statement, so the error text read below
        // must not point into it.
        auto st = DecodeBson(*BsonFromJson(in), c);
        ASSERT_FALSE(st) << in;
        EXPECT_EQ(st.error().Text(), want) << in;
    }
}

// The JSON form writes every key in table order, nulls for absent optionals, zero
// identifiers and times in their fixed texts.
TEST(ModelJson, EveryKeyInTableOrder) {
    Report r;
    r.Amount = 0;
    r.Status = 0;
    // 120 ms is written as ".12", without trailing zeros. Stage stays unset in this record and so
    // gives null beside the 0 of Status.
    r.CreateTime = Time::FromUnixMillis(1695174033120);
    Article a;
    a.Title = "<b>&";
    a.Sort = -3;
    const std::pair<std::string, std::string> cases[] = {
        {ToJson(fullCategory()),
         R"({"_id":"650a4e2f8b3c1d0e9f7a6b5c","pid":"top","name":"News","subName":"Latest","cover":"/asset/images/a.png",)"
         R"("sort":0,"type":"list","isHome":false,"createTime":"2023-09-20T01:40:33.123456789Z","updateTime":"2023-09-20T01:40:34Z"})"},
        {ToJson(Category{}),
         R"({"_id":"000000000000000000000000","pid":"","name":"","subName":"","cover":"","sort":null,"type":"",)"
         R"("isHome":null,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})"},
        {ToJson(a),
         R"({"_id":"000000000000000000000000","cid":"000000000000000000000000","title":"\u003cb\u003e\u0026","type":"",)"
         R"("cover":"","summary":"","content":"","sort":-3,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})"},
        {ToJson(Banner{}),
         R"({"_id":"000000000000000000000000","aid":"000000000000000000000000","url":"","name":"","cover":"","sort":null,)"
         R"("isHome":null,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})"},
        {ToJson(r),
         R"({"_id":"000000000000000000000000","projectName":"","companyName":"","type":"","amount":0,"stage":null,)"
         R"("status":0,"reason":"","createTime":"2023-09-20T01:40:33.12Z","updateTime":"0001-01-01T00:00:00Z"})"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
