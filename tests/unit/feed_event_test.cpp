// The change feed's event format: subject, id and body as consumers read them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/feed/feed.hpp"

using namespace wren;

// The body names the write, its time in UTC with milliseconds, the caller (null on an
// open route) and the version, and embeds the record's JSON unchanged.
TEST(FeedEvent, BodyCarriesTheWriteAndTheRecord) {
    feed::Event e;
    e.Resource = "article";
    e.Operation = feed::Op::Update;
    e.RecordId = "65b000000000000000000001";
    e.Version = 42;
    e.Id = feed::EventId(e.Resource, e.RecordId, e.Operation, "6b3ad985110875a0a8082f14");
    const auto body = nlohmann::json::parse(feed::EventBody(e, 1'700'000'000'123, "editor", R"({"title":"<t>"})"));
    EXPECT_EQ(body, nlohmann::json::parse(R"({"id":"article:65b000000000000000000001:update:6b3ad985110875a0a8082f14",
        "resource":"article","op":"update","recordId":"65b000000000000000000001",
        "time":"2023-11-14T22:13:20.123Z","caller":"editor","version":42,"record":{"title":"<t>"}})"));
    const auto open = nlohmann::json::parse(feed::EventBody(e, 1'700'000'000'100, std::nullopt, "{}"));
    EXPECT_EQ(open["caller"], nullptr);
    EXPECT_EQ(open["time"], "2023-11-14T22:13:20.100Z");
}

// One subject per resource and operation, under the configured prefix.
TEST(FeedEvent, SubjectPerResourceAndOperation) {
    const struct {
        feed::Op op;
        const char* want;
    } rows[] = {{feed::Op::Create, "wren.content.banner.create"},
                {feed::Op::Update, "wren.content.banner.update"},
                {feed::Op::Delete, "wren.content.banner.delete"}};
    for (const auto& r : rows) EXPECT_EQ(feed::EventSubject("wren.content", "banner", r.op), r.want);
}
