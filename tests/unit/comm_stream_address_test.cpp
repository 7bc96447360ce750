#include <gtest/gtest.h>

#include "comm/nats.hpp"

using namespace wren::comm;

struct AddressCase {
    const char* address;
    bool ok;
    const char* stream;
    const char* topic;
    const char* consumer;
};

// Stream addresses: the consumer is the third element, even empty, else the topic's dashed queue name.
TEST(CommStreamAddress, Table) {
    const AddressCase cases[] = {
        {"orders#orders.paid", true, "orders", "orders.paid", "orders-paid-queue"},
        {"orders#orders.paid#workers", true, "orders", "orders.paid", "workers"},
        {"orders#orders.paid#workers#x", true, "orders", "orders.paid", "workers"},
        {"orders#orders.paid#", true, "orders", "orders.paid", ""},
        {"orders#paid", true, "orders", "paid", "paid-queue"},
        {"orders", false, "", "", ""},
        {"#orders.paid", false, "", "", ""},
        {"orders#", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto a = ParseStreamAddress(c.address);
        ASSERT_EQ(a.has_value(), c.ok) << c.address;
        if (!c.ok) {
            EXPECT_EQ(a.error().Text(), "streamAndTopic should like stream#topic") << c.address;
            continue;
        }
        EXPECT_EQ(a->Stream, c.stream) << c.address;
        EXPECT_EQ(a->Topic, c.topic) << c.address;
        EXPECT_EQ(a->Consumer, c.consumer) << c.address;
    }
}

// Message bytes travel as standard Base64 with padding; anything else is refused.
TEST(CommStreamAddress, BytesAsBase64) {
    const std::pair<std::string, std::string> forms[] = {
        {"", R"("")"},
        {"f", R"("Zg==")"},
        {"fo", R"("Zm8=")"},
        {"foo", R"("Zm9v")"},
        {std::string("\xff\x00?", 3), R"("/wA/")"},
    };
    for (const auto& [bytes, json] : forms) {
        EXPECT_EQ(*EncodeJson(Bytes{bytes}), json) << json;
        Bytes back{"old"};
        ASSERT_TRUE(DecodeJsonText(json, back)) << json;
        EXPECT_EQ(back.data, bytes) << json;
    }
    for (const char* bad : {R"("Zg=")", R"("Z=g=")", R"("Zm9v!")", R"("-_8=")", "12"}) {
        Bytes b;
        EXPECT_FALSE(DecodeJsonText(bad, b)) << bad;
    }
}

// The pack bodies: declared keys in order, options as [] when none, a wait in its shortest form.
TEST(CommStreamAddress, PackBodies) {
    EXPECT_EQ(*EncodeJson(ReqStreamApi{"s#t", JsonValue(Json{{"k", 1}}), {}}),
              R"({"Subject":"s#t","Payload":{"k":1},"PubOpts":[]})");
    jsPubOptions id;
    jsPubOptions_Init(&id);
    id.MsgId = "m-1";
    EXPECT_EQ(*EncodeJson(ReqStreamApi{"s#t", JsonValue(1), {{id}}}),
              R"({"Subject":"s#t","Payload":1,"PubOpts":[{"MsgId":"m-1"}]})");
    EXPECT_EQ(*EncodeJson(ReqPullPackMessageApi{"s#t", "", 0.1, "comm#s#t"}),
              R"({"Subject":"s#t","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":"comm#s#t"})");
    EXPECT_EQ(*EncodeJson(ReqPullPackMessageApi{"s#t", "", 2, "p#s#t"}),
              R"({"Subject":"s#t","Pack":"","AckWaitMinute":2,"SubjectCallBack":"p#s#t"})");
    RespPackMessage r;
    ASSERT_TRUE(DecodeJsonText(R"({"canack":true})", r));
    EXPECT_TRUE(r.CanAck);
}

// The wait before a watcher's next try: none without failure, half a second at the first,
// doubled at each further failure in a row, capped at 30 seconds.
TEST(CommStreamWatcher, RetryDelayTable) {
    using std::chrono::milliseconds;
    const std::pair<int, milliseconds> cases[] = {
        {0, milliseconds(0)},         // no failure, no wait
        {-1, milliseconds(0)},        // nor for a count below zero
        {1, milliseconds(500)},       // the first try again
        {2, milliseconds(1000)},      // doubled
        {3, milliseconds(2000)},      //
        {6, milliseconds(16000)},     // still below the cap
        {7, milliseconds(30000)},     // 32 s is cut to the cap
        {1000, milliseconds(30000)},  // and stays there without overflow
        {INT32_MAX, milliseconds(30000)},
    };
    for (const auto& [failures, want] : cases) EXPECT_EQ(WatcherRetryDelay(failures), want) << failures;
}

// A stream is added as a file-stored work queue on its one subject, with the replica count
// of the setting; below one means one.
TEST(CommStreamWatcher, StreamConfigCarriesReplicas) {
    const std::string name = "orders";
    const char* subjects[] = {"orders.paid"};
    const std::pair<int64_t, int64_t> cases[] = {{1, 1}, {3, 3}, {0, 1}, {-2, 1}};
    for (const auto& [setting, want] : cases) {
        jsStreamConfig cfg;
        FillStreamConfig(cfg, name, subjects, setting);
        EXPECT_EQ(cfg.Replicas, want) << setting;
        EXPECT_STREQ(cfg.Name, "orders");
        ASSERT_EQ(cfg.SubjectsLen, 1);
        EXPECT_STREQ(cfg.Subjects[0], "orders.paid");
        EXPECT_EQ(cfg.Retention, js_WorkQueuePolicy);
        EXPECT_EQ(cfg.Storage, js_FileStorage);
        EXPECT_EQ(cfg.MaxMsgs, -1);  // the rest as the client's defaults leave it
    }
}
