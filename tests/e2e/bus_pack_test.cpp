// Pack messages against a real JetStream server, with a small double of the pack proxy
// (a local and a remote bus client serving the three public subjects of its pack).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "bus_js.hpp"
#include "comm/nats_config.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

// The proxy's two clients on one server; it keeps the bodies it was sent.
class PackProxy {
public:
    explicit PackProxy(const std::string& pack)
        : api_(NewReplyer2<Json>(pack + ".pack.public.api",
                                 [this](const NatsMsg&, Json& b) -> ReplyValue {
                                     Json out;
                                     auto st = (*remote_)->RequestApi(b["Subject"].get<std::string>(),
                                                                      JsonValue(b["Payload"]),
                                                                      Duration(b["Timeout"].get<int64_t>()), &out);
                                     if (!st) return Fail(st.error());
                                     return std::optional(JsonValue(out));
                                 })),
          message_(NewReplyer2<Json>(pack + ".pack.public.message",
                                     [this](const NatsMsg&, Json& b) -> ReplyValue {
                                         note("message", b);
                                         auto st = (*remote_)->PushMessage(b["Subject"].get<std::string>(),
                                                                           JsonValue(b["Payload"]));
                                         if (!st) return Fail(st.error());
                                         return std::optional<JsonValue>();
                                     })),
          pull_(NewReplyer2<Json>(pack + ".pack.pull.message", [this](const NatsMsg&, Json& b) -> ReplyValue {
              note("pull", b);
              ReqPullPackMessageApi req;
              if (auto st = DecodeJson(b, req); !st) return Fail(st.error());
              auto st = (*remote_)->CreateRemotePackMessageWatcher(&req, &**local_);
              if (!st) return Fail(st.error());
              return std::optional<JsonValue>();
          })) {}

    // Both clients connected to `url` and running, or why not.
    Status Start(const std::string& url) {
        auto remote = ConnectBus(url);
        if (!remote) return Fail(remote.error());
        auto local = ConnectBus(url, {&api_, &message_, &pull_});
        if (!local) return Fail(local.error());
        remote_.emplace(std::move(*remote));
        local_.emplace(std::move(*local));
        return {};
    }

    NatsBus& Remote() { return **remote_; }
    // The last body sent to "message" or "pull".
    Json Body(const std::string& kind) {
        std::lock_guard lk(mu_);
        return bodies_[kind];
    }

private:
    void note(const std::string& kind, const Json& b) {
        std::lock_guard lk(mu_);
        bodies_[kind] = b;
    }

    NatsMsgReplyer api_, message_, pull_;
    std::optional<RunningBus> remote_;
    std::optional<RunningBus> local_;
    std::mutex mu_;
    std::map<std::string, Json> bodies_;
};

}  // namespace

// Malformed addresses, an empty pack, duplicate registrations and a remote bus that is not running are refused.
TEST(BusPack, Refusals) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    const auto noop = [](const NatsMsg&, Receiver*) {};
    const auto ack = [](const std::string&) -> Result<RespPackMessage> { return RespPackMessage{true}; };
    const std::string bad = "streamAndTopic should like stream#topic";
    for (const char* address : {"orders", "#orders.paid", "orders#"}) {
        EXPECT_EQ(bus->PushMessage(address, JsonValue(1)).error().Text(), bad) << address;
        EXPECT_EQ(bus->PullMessage(address, noop).error().Text(), bad) << address;
        EXPECT_EQ(bus->PushPackMessage(address, JsonValue(1)).error().Text(), bad) << address;
        EXPECT_EQ(bus->PullPackMessage("comm", address, 1, ack).error().Text(), bad) << address;
    }
    EXPECT_EQ(bus->PullPackMessage("", "orders#orders.paid", 1, ack).error().Text(), "pack 不能为空");

    ASSERT_TRUE(bus->PullMessage("orders#orders.paid", noop));
    EXPECT_EQ(bus->PullMessage("orders#orders.paid", noop).error().Text(),
              "pack message Subject orders#orders.paid has registered");
    EXPECT_EQ(bus->PullMessage("orders#orders.paid#orders-paid-queue", noop).error().Text(),
              "pack message Subject orders#orders.paid#orders-paid-queue has registered");
    EXPECT_TRUE(bus->PullMessage("orders#orders.paid#workers", noop)) << "another consumer of the same topic";
    // No proxy answers: not reported.
    ASSERT_TRUE(bus->PullPackMessage("comm", "orders#orders.paid", 1, ack));
    EXPECT_EQ(bus->PullPackMessage("comm", "orders#orders.paid", 2, ack).error().Text(),
              "pack message Subject orders#orders.paid has registered");

    const ReqPullPackMessageApi req{"orders#orders.paid", "", 1, "comm#orders#orders.paid"};
    EXPECT_EQ(bus->CreateRemotePackMessageWatcher(&req, bus.get()).error().Text(), "remote bus is not running");
}

// PushPackMessage without options: to comm.pack.public.message, the address cut to stream#topic,
// the payload nested, "PubOpts" []; the proxy's push lands in a work-queue stream.
TEST(BusPack, PushThroughTheProxy) {
    WREN_OWN_NATS(server);
    PackProxy proxy("comm");
    auto started = proxy.Start(server.NatsUrl());
    ASSERT_TRUE(started) << started.error().Text();
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    CapturedStdout out;
    ASSERT_TRUE(bus->PushPackMessage("jobs#jobs.new#workers", JsonValue(SetConfiger{"k", "v", ""})));
    EXPECT_EQ(
        proxy.Body("message"),
        Json::parse(R"({"Subject":"jobs#jobs.new","Payload":{"Name":"k","Value":"v","DevValue":""},"PubOpts":[]})"));
    EXPECT_TRUE(Contains(out.Text(),
                         "-----------------------pushPackMessage-------------------------------------\n"
                         "pack: comm\nstreamAndTopic: jobs#jobs.new#workers\nstreamName: jobs\ntopic: jobs.new\n"))
        << out.Text();
    ASSERT_TRUE(Eventually([&] {
        auto st = ReadStream(proxy.Remote(), "jobs");
        return st && st->msgs == 1 && st->retention == js_WorkQueuePolicy;
    }));
    // A relayed request through the same double; a pack nobody serves is the client's error.
    NatsMsgReplyer echo = NewReplyer2<Json>(std::string("svc.echo"),
                                            [](const NatsMsg&, Json& j) -> ReplyValue { return JsonValue(j); });
    WREN_RUN_BUS(server2, server.NatsUrl(), {&echo});
    Json got;
    ASSERT_TRUE(bus->RequestPackApi("svc.echo", JsonValue(Json{{"a", 1}}), &got));
    EXPECT_EQ(got, Json::parse(R"({"a":1})"));
    const RequestOptions nobody{.Timeout = 300ms, .DeployPack = "nobody"};
    EXPECT_FALSE(bus->PushPackMessage("jobs#jobs.new", JsonValue(1), &nobody));
}

// The whole pull: PullPackMessage registers "tp#work#work.do" (served at once, though the loop runs) and
// sends the registration with the 0.1 floor; the proxy's watcher forwards each message; CanAck false
// brings it back after the six-second wait, CanAck true acknowledges it and the work queue empties.
TEST(BusPack, PullThroughTheProxy) {
    WREN_OWN_NATS(server);
    PackProxy proxy("tp");
    auto started = proxy.Start(server.NatsUrl());
    ASSERT_TRUE(started) << started.error().Text();
    WREN_RUN_BUS(puller, server.NatsUrl());
    CapturedStdout out;
    std::mutex mu;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
    auto cb = [&](const std::string& bytes) -> Result<RespPackMessage> {
        std::lock_guard lk(mu);
        const bool again = std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first == bytes; });
        seen.emplace_back(bytes, std::chrono::steady_clock::now());
        return RespPackMessage{bytes != R"("later")" || again};
    };
    ASSERT_TRUE(puller->PullPackMessage("tp", "work#work.do", 0.05, cb));
    EXPECT_EQ(
        proxy.Body("pull"),
        Json::parse(R"({"Subject":"work#work.do","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":"tp#work#work.do"})"));
    const NatsMsgReplyer* r = puller->FindReplyer("tp#work#work.do");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Timeout, 6s);

    ASSERT_TRUE(Eventually([&] { return Contains(out.Text(), "Watching Stream succ=> work work.do work-do-queue"); }));
    const auto ci = ReadConsumer(proxy.Remote(), "work", "work-do-queue");
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->ackWait, std::chrono::nanoseconds(6s).count());
    ASSERT_TRUE(puller->PushMessage("work#work.do", JsonValue("later")));
    ASSERT_TRUE(puller->PushMessage("work#work.do", JsonValue("now")));
    auto count = [&] {
        std::lock_guard lk(mu);
        return seen.size();
    };
    ASSERT_TRUE(Eventually([&] { return count() == 2; }));
    EXPECT_TRUE(Contains(
        out.Text(), "proxy message coming work.do work work-do-queue calling=> tp#work#work.do timeout minut 0.1\n"))
        << out.Text();
    EXPECT_TRUE(Contains(out.Text(), "calling back error => <nil> false\n")) << out.Text();
    // Printed by the proxy once the answer has come back over the bus, after the callback.
    EXPECT_TRUE(Eventually([&] { return Contains(out.Text(), "calling back error => <nil> true\n"); })) << out.Text();
    ASSERT_TRUE(Eventually([&] { return ReadStream(proxy.Remote(), "work")->msgs == 1; }))
        << "the acknowledged one is gone";

    ASSERT_TRUE(Eventually([&] { return count() == 3; }, 12s)) << "delivered again after the wait";
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seen[0].first, R"("later")");
        EXPECT_EQ(seen[2].first, R"("later")");
        EXPECT_GE(seen[2].second - seen[0].second, 5500ms);
    }
    ASSERT_TRUE(Eventually([&] { return ReadStream(proxy.Remote(), "work")->msgs == 0; }));

    // A registration without a wait gets the same floor: a consumer wait of six seconds.
    const ReqPullPackMessageApi zero{"nowait#nowait.t", "", 0, "tp#nowait#nowait.t"};
    ASSERT_TRUE(proxy.Remote().CreateRemotePackMessageWatcher(&zero, &*puller));
    ASSERT_TRUE(Eventually([&] { return Contains(out.Text(), "Watching Stream succ=> nowait"); }));
    EXPECT_EQ(ReadConsumer(proxy.Remote(), "nowait", "nowait-t-queue")->ackWait, std::chrono::nanoseconds(6s).count());
    EXPECT_EQ(proxy.Remote().CreateRemotePackMessageWatcher(&zero, &*puller).error().Text(),
              "pack message Subject nowait#nowait.t has registered");
}

// PullMessage on a running bus starts its watcher at once; payloads decode as any JSON value; PushMessage
// makes the stream it needs and prints its lines.
TEST(BusPack, DirectPushAndPull) {
    WREN_OWN_NATS(server);
    WREN_RUN_BUS(bus, server.NatsUrl());
    CapturedStdout out;
    std::mutex mu;
    std::vector<Json> got;
    ASSERT_TRUE(bus->PullMessage("direct#direct.t", [&](const NatsMsg& m, Receiver* rc) {
        std::lock_guard lk(mu);
        got.push_back(static_cast<ReceiverOf<Json>*>(rc)->value);
        (void)m.Ack();
    }));
    ASSERT_TRUE(bus->PushMessage("direct#direct.t", JsonValue(Json{{"n", 1.5}, {"l", {1, "a", nullptr}}})));
    EXPECT_TRUE(Contains(out.Text(),
                         "-----------------------pushMessage-------------------------------------\n"
                         "streamAndTopic: direct#direct.t\nstreamName: direct\ntopic: direct.t\n"))
        << out.Text();
    EXPECT_TRUE(Contains(out.Text(), "-----------------------pullMessage-------------------------------------\n"))
        << out.Text();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return got.size() == 1;
    }));
    EXPECT_EQ(got[0], Json::parse(R"({"n":1.5,"l":[1,"a",null]})"));
    ASSERT_TRUE(Eventually([&] { return ReadStream(*bus, "direct")->msgs == 0; }));
}
