// List answers too large to hold, through the real binary: past http.listStreamBytes the
// answer is written in chunks as the cursor gives the documents, with the bytes of the
// answer a copy that holds it gives, without an entity tag, and without the memory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "support/mongo_fixture.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

// The sanitizer's quarantine keeps freed memory from reuse, so there the peak counts every
// allocation, streamed or not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeaksTell = false;
#else
constexpr bool kPeaksTell = true;
#endif

// The process's peak resident memory so far, in KiB (VmHWM).
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// 640 reports of 64 KiB each (40 MiB): the whole set read with size 0 and with a large
// size through a copy that streams it equals, byte for byte, what a copy that holds it
// answers; the streamed one has no length, no tag, is not kept by the answer cache (a
// repeat streams again), and leaves the peak memory of its process far below the answer's
// size (a held answer costs it more than twice over).
TEST(ListStream, LargeListsAreStreamedWithTheSameBytes) {
    // With the answer cache on: a streamed answer is never kept in it.
    WREN_START_SERVICE(streams, "list_stream", WrenExtras{.yaml = "cache: {enabled: true}\n"});
    auto holds = WrenService::StartBeside(streams, WrenExtras{.http = "listStreamBytes: 1073741824"});
    ASSERT_TRUE(holds);
    MongoFixture db(streams.MongoUrl(), streams.Database());
    const std::string filler(64 << 10, 'r');
    std::vector<std::string> docs;
    for (int i = 0; i < 640; ++i) {
        docs.push_back(fmt::format(R"({{"projectName":"p{}","reason":"{}","createTime":{{"$date":{}}}}})", i, filler,
                                   1700000000000LL + i * 1000));
    }
    db.Insert("report", docs);
    constexpr size_t kAnswerBytes = 640u * (64 << 10);

    bool first = true;
    for (const char* target : {"/report/list?size=0", "/report/list?page=1&size=5000", "/report/list?size=0"}) {
        SCOPED_TRACE(target);
        const long before = peakKiB(streams.Pid());
        const auto streamed = streams.Http().Get(target);
        const long after = peakKiB(streams.Pid());
        const long heldBefore = peakKiB(holds->Pid());
        const auto held = holds->Http().Get(target);
        const long heldAfter = peakKiB(holds->Pid());
        // The first read shows what holding costs: the fixture is large enough to tell.
        if (first && kPeaksTell) {
            EXPECT_GT((heldAfter - heldBefore) * 1024, static_cast<long>(kAnswerBytes));
        }
        first = false;
        ASSERT_TRUE(streamed && held);
        ASSERT_GT(held->body.size(), kAnswerBytes) << held->body;
        EXPECT_EQ(streamed->body, held->body) << "the streamed answer differs from the held one";
        EXPECT_EQ(streamed->Header("transfer-encoding"), "chunked");
        EXPECT_FALSE(streamed->HasHeader("etag"));
        EXPECT_FALSE(streamed->HasHeader("content-length"));
        EXPECT_TRUE(held->HasHeader("etag"));
        if (kPeaksTell) {
            EXPECT_LT((after - before) * 1024, static_cast<long>(kAnswerBytes / 2)) << before << " KiB before";
        }
    }
    const auto metrics = streams.Http().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nwren_cache_bytes 0\n"), std::string::npos) << metrics->body.substr(0, 2000);
    // A small list is held and tagged as before.
    const auto small = streams.Http().Get("/report/list?size=1");
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->HasHeader("etag"));
    EXPECT_TRUE(small->HasHeader("content-length"));
}

}  // namespace
}  // namespace wren::e2e
