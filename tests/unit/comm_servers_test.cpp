#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/nats.hpp"

using namespace wren::comm;

struct ServersCase {
    const char* natsUrl;
    std::vector<std::string> servers;  // given to the client
    const char* shown;                 // as the start lines print the list
};

// A `nats.url` value becomes the client's server list; the printed form masks every password.
TEST(CommNatsServers, ParseTable) {
    const ServersCase cases[] = {
        // one URL, as before
        {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}, "nats://127.0.0.1:4222"},
        // several, in the order given
        {"nats://a:4222,nats://b:4222,nats://c:4222",
         {"nats://a:4222", "nats://b:4222", "nats://c:4222"},
         "nats://a:4222,nats://b:4222,nats://c:4222"},
        // blanks around the commas and the ends are not part of a URL
        {"  nats://a:4222 ,\tnats://b:4222  ", {"nats://a:4222", "nats://b:4222"}, "nats://a:4222,nats://b:4222"},
        // empty entries are left out
        {",nats://a:4222,, ,nats://b:4222,", {"nats://a:4222", "nats://b:4222"}, "nats://a:4222,nats://b:4222"},
        // a list without schemes is split at every comma
        {"a:4222, b:4222", {"a:4222", "b:4222"}, "a:4222,b:4222"},
        // a password in each URL, masked in each
        {"nats://u:p1@a:4222, nats://v:p2@b:4222",
         {"nats://u:p1@a:4222", "nats://v:p2@b:4222"},
         "nats://u:******@a:4222,nats://v:******@b:4222"},
        // a token and a password beside a URL without secret
        {"nats://tok@a:4222,nats://b:4222,nats://u:p/w@c:4222",
         {"nats://tok@a:4222", "nats://b:4222", "nats://u:p/w@c:4222"},
         "nats://******@a:4222,nats://b:4222,nats://u:******@c:4222"},
        // a raw comma in a password does not split the URL, and is masked whole
        {"nats://u:p,q@a:4222,nats://b:4222",
         {"nats://u:p,q@a:4222", "nats://b:4222"},
         "nats://u:******@a:4222,nats://b:4222"},
        // nothing left: the local default
        {"", {std::string(kDefaultNatsUrl)}, "nats://127.0.0.1:4222"},
        {" , ,", {std::string(kDefaultNatsUrl)}, "nats://127.0.0.1:4222"},
    };
    for (const auto& c : cases) {
        const auto servers = ParseNatsServers(c.natsUrl);
        EXPECT_EQ(servers, c.servers) << c.natsUrl;
        EXPECT_EQ(ShownNatsServers(servers), c.shown) << c.natsUrl;
    }
}
