#include <gtest/gtest.h>

#include "util/redact.hpp"

using namespace wren;

// Every form of URL a printed line may carry: the secret of each user part is masked whole,
// whatever it holds, and nothing else changes.
TEST(Redact, MaskUrlPasswordTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        // no secret
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"mongodb://user@h:27017/db?", "mongodb://user@h:27017/db?"},  // a MongoDB user name alone is no secret
        {"http://user@pub/", "http://user@pub/"},
        {"nats://u:@h:4222", "nats://u:@h:4222"},              // an empty password
        {"mongodb://h/db?x=a@b:c", "mongodb://h/db?x=a@b:c"},  // "@" and ":" in the query only
        // plain passwords
        {"nats://u:p@h:4222", "nats://u:******@h:4222"},
        {"u:p@h:4222", "u:******@h:4222"},
        {"mongodb://u:p@h:27017/db?authSource=admin", "mongodb://u:******@h:27017/db?authSource=admin"},
        {"https://u:p@pub/x", "https://u:******@pub/x"},
        // passwords holding what ends an authority or a user part
        {"nats://u:pa/ss@h:4222", "nats://u:******@h:4222"},
        {"mongodb://u:pa?ss@h:27017/db?authSource=admin", "mongodb://u:******@h:27017/db?authSource=admin"},
        {"mongodb://u:pa#ss@h/db?", "mongodb://u:******@h/db?"},
        {"mongodb://u:pa@ss@h/db?", "mongodb://u:******@h/db?"},
        {"mongodb://u:pa:ss@h/db?", "mongodb://u:******@h/db?"},
        {"nats://u:p/x?y#z@w:v@h:4222", "nats://u:******@h:4222"},
        {"nats://u:p/x@y@h:4222", "nats://u:******@h:4222"},
        {"mongodb://u:pa,ss@h1:1,h2:2/db?", "mongodb://u:******@h1:1,h2:2/db?"},
        // percent-encoded forms
        {"mongodb://u%3Ax:p%40ss%2Fw@h/db?", "mongodb://u%3Ax:******@h/db?"},
        // IPv6 hosts
        {"nats://u:p@[::1]:4222", "nats://u:******@[::1]:4222"},
        {"mongodb://[::1]:27017/db?", "mongodb://[::1]:27017/db?"},
        {"mongodb://u:p/w@[fe80::1%25eth0]:27017/db?", "mongodb://u:******@[fe80::1%25eth0]:27017/db?"},
        // a NATS user part without password is a token
        {"nats://tok@h:4222", "nats://******@h:4222"},
        {"nats://to@k/en@[::1]:4222", "nats://******@[::1]:4222"},
        {"tls://tok@h:4222", "tls://******@h:4222"},
        // lists
        {"nats://a:1@h1:4222,nats://b:2@h2:4222", "nats://a:******@h1:4222,nats://b:******@h2:4222"},
        {"nats://a:p/1@h1:4222,nats://b:q?2@h2:4222", "nats://a:******@h1:4222,nats://b:******@h2:4222"},
        {"nats://h1:4222,nats://b:2@h2:4222", "nats://h1:4222,nats://b:******@h2:4222"},
        {"a:1@h1:4222,b:2@h2:4222", "a:******@h1:4222,b:******@h2:4222"},
        {"nats://a:1@h1:4222,h2:4222", "nats://a:******@h1:4222,h2:4222"},
        {"mongodb://root:pw@h1:1,h2:2/db?authSource=admin", "mongodb://root:******@h1:1,h2:2/db?authSource=admin"},
        {"nats://a:1@h1:4222, nats://b:2@h2:4222",
         "nats://a:******@h1:4222, nats://b:******@h2:4222"},  // blanks after ","
        {"nats://a:1@h1:4222 ,\tnats://tok@h2:4222", "nats://a:******@h1:4222 ,\tnats://******@h2:4222"},
        // a migration entry
        {"d==mongodb://u:secret@127.0.0.1:1/db?a==b", "d==mongodb://u:******@127.0.0.1:1/db?a==b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact::MaskUrlPassword(in), want) << in;
}

// The secret of a URL is what lies between the first ":" of the user part and the last "@"
// (the whole user part for a NATS token).
TEST(Redact, UrlPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"mongodb://u:p@h:27017/db", "p"}, {"mongodb://u:sec@ret1@h/db", "sec@ret1"},
        {"mongodb://u:@h/db", ""},         {"mongodb://u@h/db", ""},
        {"mongodb://h:27017/db", ""},      {"u:p/q@h", "p/q"},
        {"nats://tok@h:4222", "tok"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(redact::UrlPassword(url), want) << url;
}

// Everything after the third "#" of a Redis address is the password; shorter addresses are unchanged.
TEST(Redact, MaskRedisPasswordTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"127.0.0.1:6379", "127.0.0.1:6379"},
        {"127.0.0.1:6379#0", "127.0.0.1:6379#0"},
        {"h:1#0#user", "h:1#0#user"},
        {"h:1#0#user#", "h:1#0#user#"},
        {"h:1#0#user#secret", "h:1#0#user#******"},
        {"h:1#0#user#pa#ss", "h:1#0#user#******"},  // a password holding "#"
        {"[::1]:6379#0#user#pw", "[::1]:6379#0#user#******"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact::MaskRedisPassword(in), want) << in;
}

// The value of "token" is masked wherever the query parser would find it, and only there.
TEST(Redact, QueryMaskingTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"page=1&size=10", "page=1&size=10"},
        {"token=abc.def.ghi", "token=******"},
        {"token=abc&page=1", "token=******&page=1"},
        {"page=1&token=abc&size=2", "page=1&token=******&size=2"},
        {"page=1&token=abc", "page=1&token=******"},
        {"token=a&x=1&token=b", "token=******&x=1&token=******"},  // every occurrence
        {"token=&x=1", "token=&x=1"},                              // nothing to hide
        {"token&x=1", "token&x=1"},
        {"token=a=b&x=1", "token=******&x=1"},
        {"token=a%2Eb", "token=******"},
        {"%74oken=abc&x=1", "%74oken=******&x=1"},  // the name as the parser decodes it
        {"tok%65n=abc", "tok%65n=******"},
        {"TOK%45N=abc", "TOK%45N=******"},
        {"Token=abc", "Token=******"},
        {"token=abc;def&x=1", "token=******&x=1"},  // the parser ends a value only at "&"
        {"x=1;token=abc", "x=1;token=******"},
        {"xtoken=a&tokens=b&to+ken=c&tok%zzen=d", "xtoken=a&tokens=b&to+ken=c&tok%zzen=d"},
        {"&&token=abc&", "&&token=******&"},
    };
    for (const auto& [in, want] : cases) {
        std::string out = "GET \"/x?";
        redact::AppendQueryMasked(out, in);
        EXPECT_EQ(out, std::string("GET \"/x?") + want) << in;
    }
}

// Texts of outside libraries lose every piece of a registered secret, and only those.
TEST(Redact, ScrubMasksPiecesOfRegisteredSecrets) {
    redact::RegisterUrlPasswords("mongodb://u:zq@Xwordy7@127.0.0.1:1/db,nats://n:k9@h:4222");
    redact::RegisterUrlPasswords("mongodb://u:longpass@xyz:9@h/db?,mongodb://u:Pw/wd?ab@h/db?");
    redact::RegisterSecret("");  // nothing to mask
    const std::pair<const char*, const char*> cases[] = {
        {"Failed to resolve 'Xwordy7@127.0.0.1'", "Failed to resolve '******@127.0.0.1'"},
        {"auth failed for zq@Xwordy7", "auth failed for ******"},
        {"a run of four: ordy and more", "a run of four: ****** and more"},
        {"a short piece before an at: k9@h", "a short piece before an at: ******@h"},
        {"a whole short secret: k9.", "a whole short secret: ******."},
        {"[Failed to resolve 'xyz']", "[Failed to resolve '******']"},  // the tail after a raw "@"
        {"[Failed to resolve 'ab']", "[Failed to resolve '******']"},
        {"Secret \"Pw/wd?ab\" must not", "Secret \"******\" must not"},
        {"short runs that are no whole piece stay: k Xw zqz xyzzy abc",
         "short runs that are no whole piece stay: k Xw zqz xyzzy abc"},
        {"No suitable servers found", "No suitable servers found"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact::Scrub(in), want) << in;
}
