// Preview links: a token names one record until it expires, and only as it was signed.
#include <gtest/gtest.h>

#include "api/preview_token.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

const std::string kKey = PreviewKey("a shared secret");
const PreviewClaim kClaim{"article", "65b000000000000000000001", 1'800'000'000};

// What a verifier says of each token at one instant.
TEST(PreviewToken, Verify) {
    const std::string good = SignPreview(kKey, kClaim);
    std::string flipped = good;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    const std::string otherPayload = SignPreview(kKey, {"banner", kClaim.Id, kClaim.ExpiresUnix});
    const std::string spliced = otherPayload.substr(0, otherPayload.find('.')) + good.substr(good.find('.'));
    struct Case {
        const char* name;
        std::string token;
        int64_t now;
        std::optional<PreviewFault> fault;  // none: the claim comes back whole
    };
    const std::vector<Case> cases = {
        {"good, before its expiry", good, kClaim.ExpiresUnix - 1, std::nullopt},
        {"at its expiry", good, kClaim.ExpiresUnix, PreviewFault::Expired},
        {"another key's", SignPreview(PreviewKey("another secret"), kClaim), 0, PreviewFault::Invalid},
        {"the secret itself used as the key", SignPreview("a shared secret", kClaim), 0, PreviewFault::Invalid},
        {"a changed signature", flipped, 0, PreviewFault::Invalid},
        {"another token's payload on this signature", spliced, 0, PreviewFault::Invalid},
        {"no signature", good.substr(0, good.find('.')), 0, PreviewFault::Invalid},
        {"empty", "", 0, PreviewFault::Invalid},
    };
    for (const auto& c : cases) {
        auto got = VerifyPreview(kKey, c.token, c.now);
        if (!c.fault) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, kClaim) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.fault) << c.name;
        }
    }
}

// A payload signed with the right key but not of the token's form is refused, not misread.
TEST(PreviewToken, SignedPayloadOfAnotherForm) {
    const auto sign = [](const std::string& text) {
        const std::string payload = crypto::Base64UrlEncode(text);
        const auto mac = crypto::HmacSha256(kKey, payload);
        return payload + "." +
               crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    };
    for (const char* text : {"no separators", "article:1800000000", "article:id:18e8", "article:id:"})
        EXPECT_FALSE(VerifyPreview(kKey, sign(text), 0)) << text;
    EXPECT_TRUE(VerifyPreview(kKey, sign("article:id:1800000000"), 0));
}

}  // namespace
}  // namespace wren::api
