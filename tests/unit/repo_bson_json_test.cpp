#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db/bson_json.hpp"
#include "repo_bson_text.hpp"

namespace {

using wren::testing::BsonFromJson;

std::string listJson(std::string_view extendedJson) {
    wren::json::Writer w;
    wren::db::WriteBsonJson(w, *BsonFromJson(extendedJson));
    return w.Take();
}

// Sets the process's zone for one test; POSIX zone texts need no zone database.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", old_.c_str(), 1);
        }
        tzset();
    }

private:
    std::string old_;
};

// Keys come in ascending byte order at every level ("_id" before lower-case keys), arrays
// keep their order, and of duplicate keys the last one counts.
TEST(BsonJson, KeyOrder) {
    EXPECT_EQ(
        listJson(
            R"({"title":"t","_id":{"$oid":"650A4E2F8B3C1D0E9F7A6B5C"},"Z":1,"cid":{"b":2,"a":[3,{"y":1,"x":2}]}})"),
        R"({"Z":1,"_id":"650a4e2f8b3c1d0e9f7a6b5c","cid":{"a":[3,{"x":2,"y":1}],"b":2},"title":"t"})");
    EXPECT_EQ(listJson(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
    EXPECT_EQ(listJson("{}"), "{}");
}

// Keys sort by their bytes, unsigned, also where long keys share their first eight bytes
// or one key begins another; of duplicate long keys the last one counts.
TEST(BsonJson, KeyOrderByBytes) {
    EXPECT_EQ(listJson(R"({"createTimf":1,"createTime":2,"createTim":3,"createTimeZone":4,"createTimeAt":5,)"
                       R"("é":6,"z":7,"createTimeAt":8,"a!":9,"a":10,"":11})"),
              "{\"\":11,\"a\":10,\"a!\":9,\"createTim\":3,\"createTime\":2,\"createTimeAt\":8,"
              "\"createTimeZone\":4,\"createTimf\":1,\"z\":7,\"\xc3\xa9\":6}");
}

// Many keys sort as well as few.
TEST(BsonJson, ManyKeys) {
    auto member = [](int i) { return fmt::format("\"k{}\":{}", 100 + i, i); };
    std::vector<std::string> written, sorted;
    for (int i = 59; i >= 0; --i) written.push_back(member(i));
    for (int i = 0; i < 60; ++i) sorted.push_back(member(i));
    const std::string in = fmt::format("{{{}}}", fmt::join(written, ","));
    const std::string want = fmt::format("{{{}}}", fmt::join(sorted, ","));
    EXPECT_EQ(listJson(in), want);
}

// The common stored types take their JSON forms; texts are escaped as the API fixes.
TEST(BsonJson, CommonTypes) {
    EXPECT_EQ(
        listJson(R"({"a":{"$numberInt":"-5"},"b":{"$numberLong":"9007199254740993"},"c":{"$numberDouble":"1.5"},)"
                 R"("d":{"$numberDouble":"3.0"},"e":{"$numberDouble":"1e21"},"f":{"$numberDouble":"NaN"},)"
                 R"("g":true,"h":null,"i":"<系统>&\"")"
                 R"(})"),
        R"({"a":-5,"b":9007199254740993,"c":1.5,"d":3,"e":1e+21,"f":null,"g":true,"h":null,"i":"\u003c系统\u003e\u0026\""})");
}

// Datetimes are written in the local zone with its offset, Z in UTC, trailing zeros dropped.
TEST(BsonJson, DatetimesInLocalZone) {
    const char* doc =
        R"({"t":{"$date":{"$numberLong":"1695174033120"}},"u":{"$date":{"$numberLong":"1695174033000"}}})";
    {
        LocalZone zone("CST-8");
        EXPECT_EQ(listJson(doc), R"({"t":"2023-09-20T09:40:33.12+08:00","u":"2023-09-20T09:40:33+08:00"})");
    }
    {
        LocalZone zone("UTC0");
        EXPECT_EQ(listJson(doc), R"({"t":"2023-09-20T01:40:33.12Z","u":"2023-09-20T01:40:33Z"})");
        // The far end of the range keeps its milliseconds without overflowing.
        EXPECT_NE(listJson(R"({"t":{"$date":{"$numberLong":"-9223372036854775808"}}})").find(".192Z"),
                  std::string::npos);
    }
    {
        LocalZone zone("EST5");
        EXPECT_EQ(listJson(R"({"t":{"$date":{"$numberLong":"-1"}}})"), R"({"t":"1969-12-31T18:59:59.999-05:00"})");
    }
}

// Rarer types get a plain form instead of failing.
TEST(BsonJson, RareTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"v":{"$binary":{"base64":"AQIDBA==","subType":"00"}}})", R"({"v":"AQIDBA=="})"},
        {R"({"v":{"$binary":{"base64":"","subType":"00"}}})", R"({"v":""})"},
        {R"({"v":{"$binary":{"base64":"/+8=","subType":"05"}}})", R"({"v":"/+8="})"},
        {R"({"v":{"$numberDecimal":"12.50"}})", R"({"v":"12.50"})"},
        {R"({"v":{"$regularExpression":{"pattern":"a.b","options":"i"}}})", R"({"v":{"options":"i","pattern":"a.b"}})"},
        {R"({"v":{"$timestamp":{"t":1695174033,"i":7}}})", R"({"v":{"i":7,"t":1695174033}})"},
        {R"({"v":{"$minKey":1},"w":{"$maxKey":1}})", R"({"v":{"$minKey":1},"w":{"$maxKey":1}})"},
        {R"({"v":{"$undefined":true}})", R"({"v":null})"},
        {R"({"v":{"$code":"return 1"}})", R"({"v":"return 1"})"},
        {R"({"v":{"$code":"return x","$scope":{"x":1}}})", R"({"v":"return x"})"},
        {R"({"v":{"$symbol":"s"}})", R"({"v":"s"})"},
        {R"({"v":{"$dbPointer":{"$ref":"c","$id":{"$oid":"650a4e2f8b3c1d0e9f7a6b5c"}}}})",
         R"({"v":{"$id":"650a4e2f8b3c1d0e9f7a6b5c","$ref":"c"}})"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(listJson(in), want) << in;
}

// Damaged stored bytes never crash the writer: every single-byte corruption still
// gives a JSON object.
TEST(BsonJson, DamagedDocuments) {
    auto doc = BsonFromJson(R"({"a":{"b":[1,"x",{"c":true}]},"d":"text","e":{"$date":{"$numberLong":"5"}}})");
    const uint8_t* data = bson_get_data(doc.get());
    std::vector<uint8_t> bytes(data, data + doc->len);
    for (size_t i = 4; i + 1 < bytes.size(); ++i) {
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0xff}}) {
            std::vector<uint8_t> damaged = bytes;
            damaged[i] = v;
            bson_t view;
            if (!bson_init_static(&view, damaged.data(), damaged.size())) continue;
            wren::json::Writer w;
            wren::db::WriteBsonJson(w, view);
            const std::string out = w.Take();
            EXPECT_TRUE(out.starts_with("{") && out.ends_with("}")) << i << ": " << out;
        }
    }
}

}  // namespace
