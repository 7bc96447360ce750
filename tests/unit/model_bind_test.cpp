#include <gtest/gtest.h>

#include "db/model/record.hpp"

namespace {

using namespace wren;
using namespace wren::model;

// Keys match without regard to case; unknown keys are ignored; only the first value is read.
TEST(ModelBind, FillsFieldsFromTheFirstValue) {
    Category c;
    ASSERT_TRUE(
        BindJson(R"({"NAME":"News","SubName":"x","sort":0,"isHome":false,"other":{"a":[1]},)"
                 R"("_id":"650A4E2F8B3C1D0E9F7A6B5C","createTime":"2023-09-20T09:40:33.5+08:00"} {"name":"second")",
                 c));
    EXPECT_EQ(c.Name, "News");
    EXPECT_EQ(c.SubName, "x");
    EXPECT_EQ(c.Sort, 0);
    EXPECT_EQ(c.IsHome, false);
    EXPECT_EQ(c.Id.Hex(), "650a4e2f8b3c1d0e9f7a6b5c");
    EXPECT_EQ(c.CreateTime, (Time{1695174033, 500000000}));
    EXPECT_EQ(c.Pid, "");
    EXPECT_TRUE(c.UpdateTime.IsZero());
}

// The identifier takes its text forms, the extended {"$oid"} form, "" and null.
TEST(ModelBind, IdentifierForms) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"_id":"650a4e2f8b3c1d0e9f7a6b5c"})", "650a4e2f8b3c1d0e9f7a6b5c"},
        {R"({"_id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c","x":1}})", "650a4e2f8b3c1d0e9f7a6b5c"},
        {R"({"_id":""})", "000000000000000000000000"},
        {R"({"_id":null})", "000000000000000000000000"},
        {R"({"cid":"650a4e2f8b3c1d0e9f7a6b5d"})", "650a4e2f8b3c1d0e9f7a6b5d"},
    };
    for (const auto& [body, want] : cases) {
        Article a;
        ASSERT_TRUE(BindJson(body, a)) << body;
        EXPECT_EQ((a.Id.IsZero() ? a.Cid : a.Id).Hex(), want) << body;
    }
}

// Nulls leave optionals absent and other fields empty; a null body binds nothing.
TEST(ModelBind, Nulls) {
    Report r;
    ASSERT_TRUE(BindJson(R"({"stage":null,"status":2,"amount":null,"reason":null,"updateTime":null})", r));
    EXPECT_FALSE(r.Stage);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Amount, 0);
    EXPECT_TRUE(r.UpdateTime.IsZero());
    Banner b;
    EXPECT_TRUE(BindJson(" null ", b));
    EXPECT_EQ(ToJson(b), ToJson(Banner{}));
}

// Large whole numbers up to the 64-bit limit bind; amounts take any number.
TEST(ModelBind, Numbers) {
    Report r;
    ASSERT_TRUE(BindJson(R"({"stage":9223372036854775807,"status":-9223372036854775808,"amount":1e3})", r));
    EXPECT_EQ(r.Stage, INT64_MAX);
    EXPECT_EQ(r.Status, INT64_MIN);
    EXPECT_EQ(r.Amount, 1000.0);
}

// Every malformed input fails the binding with a message the client can act on.
TEST(ModelBind, Failures) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the request body is empty"},
        {" \r\n", "the request body is empty"},
        {R"({"_id":"abc"})", "cannot unmarshal into an ObjectID, the length must be 24 but it is 3"},
        {R"({"_id":"系统异常"})", "cannot unmarshal into an ObjectID, the length must be 24 but it is 12"},
        {R"({"_id":"650a4e2f8b3c1d0e9f7a6b5g"})", "an ObjectID must be 24 hexadecimal characters"},
        {R"({"_id":5})", "not an extended JSON ObjectID"},
        {R"({"_id":true})", "not an extended JSON ObjectID"},
        {R"({"_id":["650a4e2f8b3c1d0e9f7a6b5c"]})", "not an extended JSON ObjectID"},
        {R"({"_id":{"oid":"650a4e2f8b3c1d0e9f7a6b5c"}})", "not an extended JSON ObjectID"},
        {R"({"_id":{"$oid":5}})", "not an extended JSON ObjectID"},
        {R"({"_id":{"$oid":"abc"}})", "cannot unmarshal into an ObjectID, the length must be 24 but it is 3"},
        {R"({"sort":1.0})",
         R"(field "sort" takes a 64-bit whole number written without fraction or exponent, not 1.0)"},
        {R"({"sort":1e2})",
         R"(field "sort" takes a 64-bit whole number written without fraction or exponent, not 100.0)"},
        {R"({"sort":9223372036854775808})",
         R"(field "sort" takes a 64-bit whole number written without fraction or exponent, not 9223372036854775808)"},
        {R"({"sort":"1"})", R"(field "sort" takes a whole number, not a string)"},
        {R"({"name":1})", R"(field "name" takes a string, not a number)"},
        {R"({"name":{}})", R"(field "name" takes a string, not an object)"},
        {R"({"isHome":"true"})", R"(field "isHome" takes a boolean, not a string)"},
        {R"({"isHome":0})", R"(field "isHome" takes a boolean, not a number)"},
        {R"({"createTime":1695174033})", R"(field "createTime" takes an RFC 3339 time string, not a number)"},
        {R"({"createTime":"2023-09-20 01:40:33"})",
         R"(cannot parse "2023-09-20 01:40:33" as an RFC 3339 time: want the form 2006-01-02T15:04:05Z07:00)"},
        {"[1]", "the request body must be a JSON object, not array"},
        {R"("x")", "the request body must be a JSON object, not a string"},
        {"42", "the request body must be a JSON object, not a number"},
    };
    for (const auto& [body, want] : cases) {
        Category c;
        auto st = BindJson(body, c);
        ASSERT_FALSE(st) << body;
        EXPECT_EQ(st.error().Text(), want) << body;
    }
}

// Malformed JSON fails with the reader's own description.
TEST(ModelBind, MalformedJson) {
    for (const char* body : {R"({"reason":)", R"({"reason" "x"})", R"({reason:1})", "{\"reason\":\"\xff\"}",
                             R"({"amount":1e400})", R"({"reason":"x",})"}) {
        Report r;
        auto st = BindJson(body, r);
        ASSERT_FALSE(st) << body;
        EXPECT_TRUE(st.error().Text().starts_with("invalid JSON: ")) << st.error().Text();
    }
}

// Members are bound as they are read, yet malformed JSON later in the body still outranks
// a wrong value before it, and a value after the first wrong one is not taken.
TEST(ModelBind, MalformedJsonOutranksAnEarlierWrongValue) {
    Category c;
    auto st = BindJson(R"({"name":1,"subName":"x","other":[{"a":)", c);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("invalid JSON: ")) << st.error().Text();

    Category d;
    st = BindJson(R"({"name":1,"subName":"x","other":[{"a":[{}]}]})", d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), R"(field "name" takes a string, not a number)");
    EXPECT_EQ(d.SubName, "");
}

// Only the first-level "$oid" of an identifier object counts; the last one written wins.
TEST(ModelBind, ObjectIdOutline) {
    Category c;
    ASSERT_TRUE(BindJson(R"({"_id":{"x":{"$oid":1},"$oid":5,"$oid":"650a4e2f8b3c1d0e9f7a6b5c","y":[{"$oid":2}]}})", c));
    EXPECT_EQ(c.Id.Hex(), "650a4e2f8b3c1d0e9f7a6b5c");
    auto st = BindJson(R"({"_id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c","$oid":{"a":1}}})", c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "not an extended JSON ObjectID");
}

struct TimeCase {
    const char* in;
    int64_t unix;
    int32_t nanos;
};

// RFC 3339 times keep nanoseconds and honour the offset.
TEST(ModelTime, ParsesRfc3339) {
    const TimeCase cases[] = {
        {"2023-09-20T01:40:33Z", 1695174033, 0},
        {"2023-09-20t01:40:33z", 1695174033, 0},
        {"2023-09-20T09:40:33.123456789+08:00", 1695174033, 123456789},
        {"2023-09-19T20:10:33.1-05:30", 1695174033, 100000000},
        {"2023-09-20T01:40:33.1234567891234Z", 1695174033, 123456789},
        {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0},
        {"1969-12-31T23:59:59.5Z", -1, 500000000},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
    };
    for (const auto& c : cases) {
        auto t = ParseRfc3339(c.in);
        ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
        EXPECT_EQ(*t, (Time{c.unix, c.nanos})) << c.in;
    }
}

// Out-of-range or mis-shaped times are refused.
TEST(ModelTime, RefusesMalformed) {
    for (const char* in :
         {"2023-09-20", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-09-20T24:00:00Z", "2023-09-20T00:00:60Z",
          "2023-09-20T00:00:00", "2023-09-20T00:00:00.Z", "2023-09-20T00:00:00+0800", "2023-09-20T00:00:00+24:00",
          "2023-09-20T00:00:00Zx", " 2023-09-20T00:00:00Z"}) {
        EXPECT_FALSE(ParseRfc3339(in)) << in;
    }
}

// Milliseconds convert both ways, rounding toward the past before the epoch.
TEST(ModelTime, Millis) {
    EXPECT_EQ(Time::FromUnixMillis(-1), (Time{-1, 999000000}));
    EXPECT_EQ((Time{-1, 999999999}).UnixMillis(), -1);
    EXPECT_EQ((Time{1695174033, 123999999}).UnixMillis(), 1695174033123);
}

}  // namespace
