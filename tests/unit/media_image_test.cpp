// The pure rules of images: which widths are made, the widths setting, which names stand
// for one content for good, and what an address names in the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/media.hpp"
#include "api/upload.hpp"
#include "media/image.hpp"

namespace wren {
namespace {

// Wanted widths below the image's own are kept, and if some wanted width is larger, the image's
// own takes its place once. For 1000, 400 and 800 stay and 1600 becomes 1000; for 4000 nothing is
// replaced, so 4000 itself is not in the plan. Zero, negative and repeated widths drop out.
TEST(ImageWidths, Planned) {
    const std::vector<int> wanted{400, 800, 1600};
    const struct {
        const char* claim;
        std::vector<int> wanted;
        int width;
        std::vector<int> planned;
    } cases[] = {
        {"wider than every width: each of them", wanted, 4000, {400, 800, 1600}},
        {"between: the wider ones become the image's own, once", wanted, 1000, {400, 800, 1000}},
        {"exactly a width: no duplicate", wanted, 800, {400, 800}},
        {"narrower than every width: its own width alone", wanted, 120, {120}},
        {"unsorted and repeated settings", {1600, 400, 400, 0, -5}, 2000, {400, 1600}},
    };
    for (const auto& c : cases) EXPECT_EQ(media::PlanWidths(c.wanted, c.width), c.planned) << c.claim;
}

TEST(ImageWidths, Setting) {
    EXPECT_EQ(*media::ParseWidths("400,800,1600"), (std::vector<int>{400, 800, 1600}));
    EXPECT_EQ(*media::ParseWidths(" 320 , 640,"), (std::vector<int>{320, 640}));
    // An empty setting is a success that holds no widths, not a refusal.
    EXPECT_TRUE(media::ParseWidths("")->empty());
    // One bad item refuses the whole list instead of being skipped, and zero or less is refused
    // here although PlanWidths would merely drop it.
    for (const char* bad : {"400,wide", "0", "-400", "400.5", "1e3"}) EXPECT_FALSE(media::ParseWidths(bad)) << bad;
    EXPECT_EQ(media::ParseWidths("400,wide").error().Text(), R"(image width "wide" is not a positive whole number)");
}

// The directory part does not matter, as the first three rows show. The file name must end in an
// underscore, a width with "w", an underscore, ten lower-case hexadecimal digits and a known
// extension, after a non-empty original name.
TEST(ImageNames, DerivativesAreKeptForGood) {
    const struct {
        const char* path;
        bool derivative;
    } cases[] = {
        {"/asset/images/AbCdEfGh_20270103_400w_0123456789.webp", true},
        {"images/AbCdEfGh_20270103_1600w_abcdef0123.jpg", true},
        {"AbCdEfGh_20270103_80w_abcdef0123.gif", true},
        {"/asset/images/AbCdEfGh_20270103.jpg", false},                   // an original
        {"/asset/images/AbCdEfGh_20270103_400w_0123456789.jpeg", false},  // never made
        {"/asset/images/AbCdEfGh_20270103_400w_0123456789.txt", false},
        {"/asset/images/AbCdEfGh_20270103_400w_ABCDEF0123.webp", false},  // digests are lower case
        {"/asset/images/AbCdEfGh_20270103_400w_012345678.webp", false},   // a short digest
        {"/asset/images/AbCdEfGh_20270103_w_0123456789.webp", false},     // no width
        {"/asset/images/_400w_0123456789.webp", false},                   // no original name
    };
    for (const auto& c : cases) EXPECT_EQ(api::IsDerivativeName(c.path), c.derivative) << c.path;
}

TEST(MediaAddress, PathOf) {
    const struct {
        const char* address;
        const char* base;
        const char* path;
    } cases[] = {
        {"http://cdn.test/asset/images/a.jpg", "http://cdn.test/asset", "images/a.jpg"},
        {"/asset/images/a_400w_0123456789.webp", "http://cdn.test/asset", "images/a_400w_0123456789.webp"},
        {"images/a.jpg", "", "images/a.jpg"},
        {"images/a.jpg?v=2", "", "images/a.jpg"},
        {"http://elsewhere.test/asset/images/a.jpg", "http://cdn.test/asset", ""},
        {"images/../app.yaml", "", ""},
        {"config/app.yaml", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(api::MediaPathOf(c.address, c.base), c.path) << c.address;
}

}  // namespace
}  // namespace wren
