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
        {"", R"("")"}, {"f", R"("Zg==")"}, {"fo", R"("Zm8=")"}, {"foo", R"("Zm9v")"}, {std::string("\xff\x00?", 3), R"("/wA/")"},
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
    EXPECT_EQ(*EncodeJson(ReqStreamApi{"s#t", JsonValue(1), {{id}}}), R"({"Subject":"s#t","Payload":1,"PubOpts":[{"MsgId":"m-1"}]})");
    EXPECT_EQ(*EncodeJson(ReqPullPackMessageApi{"s#t", "", 0.1, "comm#s#t"}),
              R"({"Subject":"s#t","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":"comm#s#t"})");
    EXPECT_EQ(*EncodeJson(ReqPullPackMessageApi{"s#t", "", 2, "p#s#t"}),
              R"({"Subject":"s#t","Pack":"","AckWaitMinute":2,"SubjectCallBack":"p#s#t"})");
    RespPackMessage r;
    ASSERT_TRUE(DecodeJsonText(R"({"canack":true})", r));
    EXPECT_TRUE(r.CanAck);
}
