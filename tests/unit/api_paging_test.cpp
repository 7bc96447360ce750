// Paging parameters and the "query" filter of list requests.
#include <gtest/gtest.h>

#include <limits>

#include "api/paging.hpp"
#include "http/exchange.hpp"

namespace wren {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Numbers with optional sign; defaults for absent or empty; 0 for non-numbers; saturation.
TEST(Paging, ParsePageParam) {
    struct Case {
        std::optional<std::string> in;
        int64_t want;
    };
    const Case cases[] = {
        {std::nullopt, 7},
        {"", 7},
        {"3", 3},
        {"+4", 4},
        {"-3", -3},
        {"abc", 0},
        {"1.5", 0},
        {" 1", 0},
        {"-", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"99999999999999999999999", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"-99999999999999999999999", kMin},
        {"0012", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<absent>"));
        EXPECT_EQ(api::ParsePageParam(c.in, 7), c.want);
    }
}

// Only plain members stay; operators, nested values and "$" keys are dropped.
TEST(Paging, FilterKeepsPlainValues) {
    const auto m = api::ParseFilter(
        R"({"pid":"top","$or":[{"a":1}],"sort":{"$gt":1},"tags":[1,2],"n":3,"on":true,"gone":null})");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(std::get<std::string>(m.at("pid")), "top");
    EXPECT_EQ(std::get<double>(m.at("n")), 3.0);
    EXPECT_EQ(std::get<bool>(m.at("on")), true);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(m.at("gone")));
}

// Anything but a JSON object gives an empty map, silently.
TEST(Paging, FilterRejectsNonObjects) {
    for (const char* text : {"", "[1,2]", "{bad", "\"text\"", "5", R"({"n":1e400})"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(api::ParseFilter(text).empty());
    }
}

// From a request: defaults without parameters; URL-encoded query read as JSON.
TEST(Paging, FromRequest) {
    http::Context none;
    const auto d = api::UtilQueryPageSize(none);
    EXPECT_EQ(d.page, 1);
    EXPECT_EQ(d.size, 10);
    EXPECT_TRUE(d.query.empty());

    http::Context c;
    const std::string raw = "page=x&size=&query=%7B%22pid%22%3A%22top%22%7D";
    c.X().rawQuery = raw;
    const auto q = api::UtilQueryPageSize(c);
    EXPECT_EQ(q.page, 0);
    EXPECT_EQ(q.size, 10);
    ASSERT_EQ(q.query.size(), 1u);
    EXPECT_EQ(std::get<std::string>(q.query.at("pid")), "top");
}

}  // namespace
}  // namespace wren
