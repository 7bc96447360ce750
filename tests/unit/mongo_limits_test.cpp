// What a MongoDB URL says of the I/O threads' clients, and the call deadline written into
// a URL that gives none.
#include <gtest/gtest.h>

#include <string>

#include "store/mongo.hpp"

namespace wren {
namespace {

// Init runs before every parse, so it must bear repeated calls. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value; callers therefore assert the pointer
// themselves.
mongo::UriPtr uriOf(const std::string& url) {
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    EXPECT_TRUE(uri) << url << ": " << err.message;
    return uri;
}

// The query is appended after "db?", so an empty one leaves a URL without options.
struct LimitsCase {
    const char* claim;
    const char* query;
    int32_t maxClients, maxIdleMs, callTimeoutMs;
};

TEST(MongoLimits, ReadFromTheUrlWithDefaults) {
    // Zero means something different for each option: a pool size of 0 gives 100, an idle time of
    // 0 stays 0, and a socket timeout of 0 gives 300000 rather than the 10000 used when it is
    // absent.
    const LimitsCase cases[] = {
        {"no options: 100 clients, 5 minutes idle, 10 s a call", "", 100, 300000, 10000},
        {"each option given is kept", "maxPoolSize=2&maxIdleTimeMS=500&socketTimeoutMS=1000", 2, 500, 1000},
        {"names are matched without regard to case", "MAXPOOLSIZE=3&maxidletimems=7&SocketTimeoutMs=9", 3, 7, 9},
        {"maxIdleTimeMS=0 keeps idle clients for ever", "maxIdleTimeMS=0", 100, 0, 10000},
        {"socketTimeoutMS=0 is the driver's own five minutes", "socketTimeoutMS=0", 100, 300000, 300000},
        {"maxPoolSize=0 is the driver's default", "maxPoolSize=0", 100, 300000, 10000},
        {"other options change nothing", "connectTimeoutMS=2000&serverSelectionTimeoutMS=3000", 100, 300000, 10000},
    };
    for (const auto& c : cases) {
        const auto uri = uriOf(std::string("mongodb://127.0.0.1:1/db?") + c.query);
        ASSERT_TRUE(uri) << c.claim;
        const mongo::ClientLimits l = mongo::LimitsOf(uri.get());
        EXPECT_EQ(l.maxClients, c.maxClients) << c.claim;
        EXPECT_EQ(l.maxIdleMs, c.maxIdleMs) << c.claim;
        EXPECT_EQ(l.callTimeoutMs, c.callTimeoutMs) << c.claim;
    }
}

struct DeadlineCase {
    const char* claim;
    const char* query;
    int32_t socketTimeoutMs;  // what the driver uses afterwards
};

TEST(MongoLimits, CallDeadlineWrittenOnlyWhenAbsent) {
    const DeadlineCase cases[] = {
        {"absent: the default of 10 s", "", 10000},
        {"absent among other options: the default, the others kept", "maxPoolSize=2&connectTimeoutMS=2000", 10000},
        {"given: kept", "socketTimeoutMS=1000", 1000},
        {"given as zero: kept, so the driver's own five minutes", "socketTimeoutMS=0", 300000},
    };
    for (const auto& c : cases) {
        const std::string url = std::string("mongodb://127.0.0.1:1/db?") + c.query;
        auto uri = uriOf(url);
        ASSERT_TRUE(uri) << c.claim;
        // Changes the parsed URI in place.
        mongo::SetCallDeadline(uri.get());
        // The fallback of 300000 is returned for a missing option as well as for 0, so had no
        // deadline been written, the absent cases would read 300000 instead of 10000.
        EXPECT_EQ(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 300000), c.socketTimeoutMs)
            << c.claim;
        // A second parse of the same URL, untouched by SetCallDeadline, serves as the baseline for
        // the other options.
        const auto given = uriOf(url);
        for (const char* other : {MONGOC_URI_MAXPOOLSIZE, MONGOC_URI_CONNECTTIMEOUTMS}) {
            // An option missing from both gives -1 on each side and compares equal; one added or
            // dropped by the call would differ.
            EXPECT_EQ(mongoc_uri_get_option_as_int32(uri.get(), other, -1),
                      mongoc_uri_get_option_as_int32(given.get(), other, -1))
                << c.claim << ": " << other;
        }
    }
}

}  // namespace
}  // namespace wren
