// Entity tags of answers and the If-None-Match comparison of conditional GETs.
#include <gtest/gtest.h>

#include <string>

#include "api/conditional.hpp"

namespace wren {
namespace {

// A tag is strong, quoted, fixed in length, the same for the same bytes and different for
// different ones.
TEST(EntityTag, QuotedHashOfTheBytes) {
    const std::string a = api::EntityTag(R"({"errorNo":200,"result":1,"errorDesc":""})");
    EXPECT_EQ(a.size(), 34u);
    EXPECT_EQ(a.front(), '"');
    EXPECT_EQ(a.back(), '"');
    EXPECT_EQ(a, api::EntityTag(R"({"errorNo":200,"result":1,"errorDesc":""})"));
    EXPECT_NE(a, api::EntityTag(R"({"errorNo":200,"result":2,"errorDesc":""})"));
    EXPECT_EQ(a.find_first_not_of("\"0123456789abcdef"), std::string::npos);
}

TEST(NoneMatch, Table) {
    const std::string tag = "\"0123abcd\"";
    struct Case {
        const char* header;
        bool match;
    };
    const Case cases[] = {
        {"\"0123abcd\"", true},                   // the tag itself
        {"*", true},                              // any current answer
        {" * ", true},                            // blanks around the star
        {"W/\"0123abcd\"", true},                 // GET compares weakly: the weak form matches
        {"\"x\", \"0123abcd\"", true},            // one of a list
        {"\"x\",\"y\" ,  \"0123abcd\"  ", true},  // blanks around list items
        {"\"0123abcd", false},                    // unquoted end: not the tag
        {"0123abcd", false},                      // bare: not the tag
        {"\"0123ABCD\"", false},                  // tags compare byte for byte
        {"\"x\", \"y\"", false},                  // other tags only
        {",,", false},                            // empty items
        {"**", false},                            // not the star
    };
    for (const auto& c : cases) EXPECT_EQ(api::NoneMatchNames(c.header, tag), c.match) << c.header;
}

}  // namespace
}  // namespace wren
