// List answers too large to hold, through the real binary: past http.listStreamBytes the
// answer is written in chunks as the cursor gives the documents, with the bytes of the
// answer a copy that holds it gives, without an entity tag, and without the memory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "bus_servers.hpp"
#include "support/mongo_fixture.hpp"
#include "support/raw_conn.hpp"
#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

using namespace std::chrono_literals;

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

// A streamed answer that the database fails midway is cut, never ended: the client, which
// had read only its beginning when the database was killed, then gets no last chunk and
// the connection ends.
TEST(ListStream, FailureMidwayCutsTheAnswer) {
    WREN_REQUIRE_STACK();
    // A database of this test's own, so killing it disturbs no other test.
    auto ferret = LocalServer::Ferret(FreePort());
    if (!ferret) GTEST_SKIP() << ferret.error().Text();
    WREN_START_SERVICE(svc, "list_cut",
                       WrenExtras{.mongoServer = "mongodb://127.0.0.1:" + std::to_string(ferret->Port())});
    MongoFixture db("mongodb://127.0.0.1:" + std::to_string(ferret->Port()) + "/" + svc.Database() + "?",
                    svc.Database());
    const std::string filler(64 << 10, 'r');
    std::vector<std::string> docs;
    for (int i = 0; i < 640; ++i) docs.push_back(fmt::format(R"({{"projectName":"p{}","reason":"{}"}})", i, filler));
    db.Insert("report", docs);

    auto c = RawConn::Open(svc.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /report/list?size=0 HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The answer has begun; the rest waits on this client, which reads no more for now.
    const std::string begun = c->Read(10s, "\r\n\r\n");
    ASSERT_TRUE(begun.starts_with("HTTP/1.1 200")) << begun.substr(0, 300);
    ferret->Stop();
    std::string rest;
    for (int i = 0; i < 100 && !c->Closed(); ++i) rest += c->Read(1s);
    EXPECT_TRUE(c->Closed());
    EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n")) << rest.size() << " bytes after the head";
    EXPECT_LT(begun.size() + rest.size(), 640u * (64 << 10));
}

}  // namespace
}  // namespace wren::e2e
