#include <gtest/gtest.h>

#include "util/redact.hpp"

using namespace wren;

// The password of a URL is what lies between the first ":" of the user part and the last "@".
TEST(Redact, UrlPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"mongodb://u:p@h:27017/db", "p"},
        {"mongodb://u:sec@ret1@h/db", "sec@ret1"},
        {"mongodb://u:@h/db", ""},
        {"mongodb://u@h/db", ""},
        {"mongodb://h:27017/db", ""},
        {"u:p/q@h", "p/q"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(redact::UrlPassword(url), want) << url;
}

// Texts of outside libraries lose every piece of a registered secret, and only those.
TEST(Redact, ScrubMasksPiecesOfRegisteredSecrets) {
    redact::RegisterUrlPasswords("mongodb://u:zq@Xwordy7@127.0.0.1:1/db,nats://n:k9@h:4222");
    redact::RegisterSecret("");  // nothing to mask
    const std::pair<const char*, const char*> cases[] = {
        {"Failed to resolve 'Xwordy7@127.0.0.1'", "Failed to resolve '******@127.0.0.1'"},
        {"auth failed for zq@Xwordy7", "auth failed for ******"},
        {"a run of four: ordy and more", "a run of four: ****** and more"},
        {"a short piece before an at: k9@h", "a short piece before an at: ******@h"},
        {"a whole short secret: k9.", "a whole short secret: ******."},
        {"short pieces elsewhere stay: zq k Xw", "short pieces elsewhere stay: zq k Xw"},
        {"No suitable servers found", "No suitable servers found"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact::Scrub(in), want) << in;
}
