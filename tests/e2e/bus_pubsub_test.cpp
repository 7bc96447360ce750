// Plain publishing and subscribing: raw and JSON publishing, the one-shot subscription,
// queue subscriptions shared across buses and with replyers, and their cancellers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bus_harness.hpp"
#include "comm/nats_config.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

CreateEnity configerReceiver() {
    return [] { return std::make_unique<ReceiverOf<ReqConfiger>>(); };
}

std::string nameIn(Receiver* rc) { return static_cast<ReceiverOf<ReqConfiger>*>(rc)->value.Name; }

}  // namespace

// The first message does not decode (terminated, printed, subscription kept); the second
// reaches Call and removes the subscription; a third finds nobody.
TEST(BusSubscribe, OnceRemovesItselfAtTheFirstGoodMessage) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    std::atomic<int> calls{0};
    const SubOption opt{.Sub = "once.s", .Obj = configerReceiver(), .Call = [&](Receiver* rc, const NatsMsg&) {
                            ++calls;
                            return std::optional(JsonValue(nameIn(rc) + "!"));
                        }};
    CapturedStdout out;
    auto cancel = bus->SubscribeOnce(&opt);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(*RawRequest(bus->GetNatsConn(), "once.s", "{not json"), "+TERM");
    EXPECT_TRUE(Contains(out.Text(), "once.s  payload parse msg err invalid JSON")) << out.Text();
    EXPECT_EQ(*RawRequest(bus->GetNatsConn(), "once.s", R"({"Name":"n"})"), R"("n!")");
    const auto third = RawRequest(bus->GetNatsConn(), "once.s", R"({"Name":"m"})", 500ms);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().Text(), "No responders available for request");
    EXPECT_EQ(calls.load(), 1);
    (*cancel)();  // already removed: nothing happens
}

// Without Obj the first message reaches Call with no receiver; a Call giving nothing sends no reply.
TEST(BusSubscribe, OnceWithoutReceiverAndWithoutReply) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    std::atomic<bool> sawNoReceiver{false};
    const SubOption opt{.Sub = "once.raw", .Call = [&](Receiver* rc, const NatsMsg& m) {
                            sawNoReceiver = rc == nullptr && m.Data() == "not json at all";
                            return std::optional<JsonValue>();
                        }};
    ASSERT_TRUE(bus->SubscribeOnce(&opt));
    const auto first = RawRequest(bus->GetNatsConn(), "once.raw", "not json at all", 300ms);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), "Timeout");
    EXPECT_TRUE(sawNoReceiver.load());
    EXPECT_EQ(RawRequest(bus->GetNatsConn(), "once.raw", "x", 300ms).error().Text(),
              "No responders available for request");
}

// Subscribing into a flood of messages: the first one delivered removes the subscription, however
// soon after the subscribe it arrives, so Call runs exactly once.
TEST(BusSubscribe, OnceUnderAFloodCallsOnce) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    WREN_CONNECT_BUS(publisher, server.NatsUrl());
    for (int round = 0; round < 5; ++round) {
        const std::string subject = "once.flood." + std::to_string(round);
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        std::atomic<int64_t> published{0};
        std::thread flood([&] {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            for (int i = 0; i < 5'000'000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
                (void)publisher->Publish(subject, "x");
                ++published;
            }
        });
        // The flood is under way before the subscription.
        EXPECT_TRUE(Eventually([&] { return published.load() >= 100; }, 5s));
        const SubOption opt{.Sub = subject, .Call = [&](Receiver*, const NatsMsg&) {
                                ++calls;
                                return std::optional<JsonValue>();
                            }};
        ASSERT_TRUE(bus->SubscribeOnce(&opt));
        ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }, 5s));
        // Many more after the first delivery, each a chance of a second call.
        const int64_t atFirst = published.load();
        EXPECT_TRUE(Eventually([&] { return published.load() >= atFirst + 10'000; }, 5s));
        stop = true;
        flood.join();
        natsConnection_Flush(publisher->GetNatsConn());
        natsConnection_Flush(bus->GetNatsConn());
        EXPECT_EQ(calls.load(), 1) << "round " << round;
    }
}

// Queue subscriptions of two buses and a replyer of a third share "q.s.queue": each request is answered once.
TEST(BusSubscribe, QueueGroupSharedAcrossBusesAndReplyers) {
    WREN_OWN_NATS(server);
    std::atomic<int> a{0}, b{0}, r{0};
    auto counted = [](std::atomic<int>& n) {
        return [&n](Receiver* rc, const NatsMsg&) {
            ++n;
            return std::optional(JsonValue(nameIn(rc)));
        };
    };
    const SubOption optA{.Sub = "q.s", .Obj = configerReceiver(), .Call = counted(a)};
    const SubOption optB{.Sub = "q.s", .Obj = configerReceiver(), .Call = counted(b)};
    NatsMsgReplyer replyer{.Subject = "q.s", .Cb = [&](const NatsMsg& m, Receiver*) {
                               ++r;
                               auto j = ParseJson(m.Data());
                               return std::optional(JsonValue((*j)["Name"].get<std::string>()));
                           }};
    WREN_CONNECT_BUS(busA, server.NatsUrl());
    WREN_CONNECT_BUS(busB, server.NatsUrl());
    WREN_RUN_BUS(busR, server.NatsUrl(), {&replyer});
    auto cancelA = busA->QueueSubscribe(&optA);
    auto cancelB = busB->QueueSubscribe(&optB);
    ASSERT_TRUE(cancelA && cancelB);
    natsConnection_Flush(busA->GetNatsConn());
    natsConnection_Flush(busB->GetNatsConn());
    WREN_CONNECT_BUS(client, server.NatsUrl());
    constexpr int kRequests = 60;
    for (int i = 0; i < kRequests; ++i) {
        const std::string name = std::to_string(i);
        ASSERT_EQ(*RawRequest(client->GetNatsConn(), "q.s", R"({"Name":")" + name + R"("})"), '"' + name + '"');
    }
    EXPECT_EQ(a + b + r, kRequests);
    EXPECT_GT(a.load(), 0);
    EXPECT_GT(b.load(), 0);
    EXPECT_GT(r.load(), 0);

    // The canceller removes its subscription once, from any thread; the group goes on without it.
    std::thread([&] { (*cancelA)(); }).join();
    (*cancelA)();
    natsConnection_Flush(busA->GetNatsConn());
    a = 0;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(RawRequest(client->GetNatsConn(), "q.s", R"({"Name":"x"})"));
    EXPECT_EQ(a.load(), 0);
}

// Publish sends the bytes unchanged, PublishObj a record's compact JSON; Subscribe sees both.
TEST(BusSubscribe, PublishRawAndJson) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    std::mutex mu;
    std::vector<std::string> got;
    auto sub = bus->Subscribe("pub.s", [&](const NatsMsg& m) {
        std::lock_guard lk(mu);
        got.emplace_back(m.Data());
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(bus->Publish("pub.s", std::string_view("\0raw", 4)));
    ASSERT_TRUE(bus->PublishObj("pub.s", JsonValue(SetConfiger{"k", "v<", ""})));
    ASSERT_TRUE(bus->PublishObj("pub.s", JsonValue(Json(NAN))));  // no JSON form: an empty message
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return got.size() == 3;
    }));
    EXPECT_EQ(got[0], std::string_view("\0raw", 4));
    EXPECT_EQ(got[1], R"({"Name":"k","Value":"v\u003c","DevValue":""})");
    EXPECT_EQ(got[2], "");
    EXPECT_TRUE((*sub)->Unsubscribe());
    EXPECT_FALSE((*sub)->Unsubscribe());
    EXPECT_TRUE((*sub)->WaitDone(2s));
}
