// Stream watchers against a real JetStream server: the stream they make, the consumer's
// acknowledgement wait, decoding and callbacks, the two signals, and the run loop's restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "bus_js.hpp"
#include "comm/nats_config.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

// A server, one bus on it and the console output of the test.
class BusStreams : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = LocalServer::Nats();
        if (!made) GTEST_SKIP() << made.error().Text();
        server_.emplace(std::move(*made));
        out_.emplace();
        auto bus = ConnectBus(server_->NatsUrl());
        ASSERT_TRUE(bus) << bus.error().Text();
        bus_ = std::move(*bus);
    }
    void TearDown() override {
        bus_.reset();
        out_.reset();
    }
    bool printed(const std::string& part, std::chrono::milliseconds within = 10s) {
        return Eventually([&] { return Contains(out_->Text(), part); }, within);
    }

    std::optional<LocalServer> server_;
    std::optional<CapturedStdout> out_;
    std::shared_ptr<NatsBus> bus_;
};

}  // namespace

// A new stream is a work queue of its one topic, one replica by default; a watcher of another
// topic on it adds nothing and cannot start: it tries again, after a wait, until its epoch ends.
TEST_F(BusStreams, StreamMadeOnceWithItsFirstTopic) {
    NatsStreamWather first{.Stream = "orders", .Topic = "orders.paid", .Queue = "paid"};
    NatsStreamWather other{.Stream = "orders", .Topic = "orders.sent", .Queue = "sent"};
    Watchers watchers(*bus_);
    watchers.Start(first);
    ASSERT_TRUE(printed("Watching Stream succ=> orders orders.paid paid\n"));
    auto& t = watchers.Start(other);
    const std::string refused = "WatchStream QueueSubscribeSync err  orders orders.sent ";
    ASSERT_TRUE(Eventually([&] {
        const std::string text = out_->Text();
        const size_t first = text.find(refused);
        return first != std::string::npos && text.find(refused, first + 1) != std::string::npos;
    })) << out_->Text();
    EXPECT_FALSE(t.ended.Fired());
    t.conn->Fire();
    ASSERT_TRUE(t.ended.WaitFor(10s));
    EXPECT_FALSE(t.result);
    EXPECT_TRUE(printed("Watching Stream Conn closed orders orders.sent\n")) << out_->Text();
    const auto st = ReadStream(*bus_, "orders");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->retention, js_WorkQueuePolicy);
    EXPECT_EQ(st->subjects, std::vector<std::string>{"orders.paid"});
    EXPECT_EQ(st->replicas, 1);
    EXPECT_TRUE(Contains(out_->Text(), "Watching Stream  orders orders.paid paid\n")) << out_->Text();
}

struct AckWaitCase {
    const char* name;
    int64_t minutes;
    double minutesFloat;
    std::chrono::seconds want;
};

// The consumer's acknowledgement wait: the float wins when above zero; with neither the server's default (30 s).
TEST_F(BusStreams, AckWaitTable) {
    const AckWaitCase cases[] = {
        {"float wins", 2, 0.5, 30s},
        {"a tenth of a minute", 0, 0.1, 6s},
        {"whole minutes", 1, 0, 60s},
        {"none: server default", 0, 0, 30s},
    };
    std::list<NatsStreamWather> ws;
    Watchers watchers(*bus_);
    for (const auto& c : cases) {
        const std::string n = "ack" + std::to_string(ws.size());
        auto& w = ws.emplace_back(NatsStreamWather{.Stream = n,
                                                   .Topic = n + ".t",
                                                   .Queue = n + "-q",
                                                   .AckWaitMinute = c.minutes,
                                                   .AckWaitMinuteFloat = c.minutesFloat});
        watchers.Start(w);
        ASSERT_TRUE(printed("Watching Stream succ=> " + n)) << c.name;
        const auto ci = ReadConsumer(*bus_, n, n + "-q");
        ASSERT_TRUE(ci) << c.name << ": " << ci.error().Text();
        EXPECT_EQ(ci->ackWait, std::chrono::nanoseconds(c.want).count()) << c.name;
    }
}

// A payload that does not decode is terminated and printed, Cb is not called for it, and the next one is;
// a watcher with Cb2 and Cb calls only Cb2. The meta lines come with every message.
TEST_F(BusStreams, DecodingAndCallbacks) {
    std::mutex mu;
    std::vector<std::string> decoded, raw;
    std::atomic<int> cbOfBoth{0};
    NatsStreamWather typed{.Stream = "typed",
                           .Topic = "typed.t",
                           .Queue = "typed-q",
                           .Entity = [] { return std::make_unique<ReceiverOf<ReqConfiger>>(); },
                           .Cb =
                               [&](const NatsMsg& m, Receiver* rc) {
                                   std::lock_guard lk(mu);
                                   decoded.push_back(static_cast<ReceiverOf<ReqConfiger>*>(rc)->value.Name);
                                   (void)m.Ack();
                               }};
    NatsStreamWather both{.Stream = "both",
                          .Topic = "both.t",
                          .Queue = "both-q",
                          .Cb = [&](const NatsMsg&, Receiver*) { ++cbOfBoth; },
                          .Cb2 =
                              [&](const NatsMsg& m) {
                                  std::lock_guard lk(mu);
                                  raw.emplace_back(m.Data());
                                  (void)m.Ack();
                              }};
    Watchers watchers(*bus_);
    watchers.Start(typed);
    watchers.Start(both);
    ASSERT_TRUE(printed("Watching Stream succ=> typed"));
    ASSERT_TRUE(printed("Watching Stream succ=> both"));
    ASSERT_TRUE(bus_->Publish("typed.t", "{not json"));
    ASSERT_TRUE(bus_->Publish("typed.t", R"({"Name":"second"})"));
    ASSERT_TRUE(bus_->Publish("both.t", R"({"Name":"raw"})"));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return decoded.size() == 1 && raw.size() == 1;
    }));
    EXPECT_EQ(decoded[0], "second");
    EXPECT_EQ(raw[0], R"({"Name":"raw"})");
    EXPECT_EQ(cbOfBoth.load(), 0);
    EXPECT_TRUE(printed("work msg err=> invalid JSON")) << out_->Text();
    EXPECT_TRUE(Contains(out_->Text(), "meta for  typed # typed.t # typed-q #\n")) << out_->Text();
    // The second message may or may not be stored yet when the first is handed out.
    EXPECT_TRUE(std::regex_search(out_->Text(), std::regex("meta NumDelivered 1 NumPending  [01]\n"))) << out_->Text();
    EXPECT_TRUE(Contains(out_->Text(), "meta Sequence.Consumer 2 Sequence.Stream  2\n")) << out_->Text();
    // Terminated and acknowledged: nothing pending, nothing delivered twice, the work queue empty.
    ASSERT_TRUE(Eventually([&] { return ReadStream(*bus_, "typed")->msgs == 0; })) << ReadStream(*bus_, "typed")->msgs;
    const auto ci = ReadConsumer(*bus_, "typed", "typed-q");
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->numAckPending, 0);
    EXPECT_EQ(ci->numRedelivered, 0);
}

// The connection epoch fired while a fetch waits: the watcher ends once that fetch returns, with its line.
TEST_F(BusStreams, ConnectionEpochEndsTheWatcher) {
    NatsStreamWather w{.Stream = "epoch", .Topic = "epoch.t", .Queue = "epoch-q", .Cb2 = [](const NatsMsg&) {}};
    Watchers watchers(*bus_);
    auto& t = watchers.Start(w);
    ASSERT_TRUE(printed("Watching Stream succ=> epoch"));
    // The watcher's fetch waits at the server.
    ASSERT_TRUE(Eventually([&] {
        const auto ci = ReadConsumer(*bus_, "epoch", "epoch-q");
        return ci && ci->numWaiting > 0;
    }));
    t.conn->Fire();
    ASSERT_TRUE(t.ended.WaitFor(7s));
    EXPECT_TRUE(t.result);
    EXPECT_TRUE(Contains(out_->Text(), "Watching Stream Conn closed epoch epoch.t\n")) << out_->Text();
    EXPECT_FALSE(natsConnection_IsClosed(bus_->GetNatsConn())) << "only termination closes the connection";
}

// Termination with two watchers: both print their line and the bus connection is closed.
TEST_F(BusStreams, TerminationClosesTheConnection) {
    NatsStreamWather a{.Stream = "term-a", .Topic = "term.a", .Queue = "a", .Cb2 = [](const NatsMsg&) {}};
    NatsStreamWather b{.Stream = "term-b", .Topic = "term.b", .Queue = "b", .Cb2 = [](const NatsMsg&) {}};
    const Ctx term = NewCtx();
    Watchers watchers(*bus_);
    auto& ta = watchers.Start(a, term);
    auto& tb = watchers.Start(b, term);
    ASSERT_TRUE(printed("Watching Stream succ=> term-a"));
    ASSERT_TRUE(printed("Watching Stream succ=> term-b"));
    term->Fire();
    ASSERT_TRUE(ta.ended.WaitFor(7s) && tb.ended.WaitFor(7s));
    EXPECT_TRUE(Contains(out_->Text(), "Watching Stream Termed term-a term.a\n")) << out_->Text();
    EXPECT_TRUE(Contains(out_->Text(), "Watching Stream Termed term-b term.b\n")) << out_->Text();
    EXPECT_TRUE(natsConnection_IsClosed(bus_->GetNatsConn()));
}

// The run loop starts its watchers, ends them when the connection is lost and starts them again after
// the reconnection: a message published after a restart of the server still reaches the callback.
TEST(BusStreamRun, WatchersConsumeAgainAfterAServerRestart) {
    WREN_OWN_NATS(server);
    std::mutex mu;
    std::vector<std::string> got;
    NatsStreamWather w{.Stream = "restart", .Topic = "restart.t", .Queue = "restart-q", .Cb2 = [&](const NatsMsg& m) {
                           std::lock_guard lk(mu);
                           got.emplace_back(m.Data());
                           (void)m.Ack();
                       }};
    CapturedStdout out;
    WREN_RUN_BUS(bus, server.NatsUrl(), {}, {&w});
    auto count = [&] {
        std::lock_guard lk(mu);
        return got.size();
    };
    ASSERT_TRUE(Eventually([&] { return Contains(out.Text(), "Watching Stream succ=> restart"); }));
    ASSERT_TRUE(bus->Publish("restart.t", "one"));
    ASSERT_TRUE(Eventually([&] { return count() == 1; }));

    server.Stop();
    ASSERT_TRUE(Eventually([&] { return bus->RunningWatchers() == 0; }, 15s)) << "the old epoch's watcher ends";
    ASSERT_TRUE(server.Restart());
    ASSERT_TRUE(Eventually([&] { return bus->RunningWatchers() == 1; }, 15s));
    ASSERT_TRUE(Eventually(
        [&] {
            (void)bus->Publish("restart.t", "two");
            natsConnection_Flush(bus->GetNatsConn());
            return Eventually([&] { return count() >= 2; }, 1s);
        },
        15s));
    std::lock_guard lk(mu);
    EXPECT_EQ(got[1], "two");
    EXPECT_TRUE(Contains(out.Text(), "Watching Stream Conn closed restart restart.t\n")) << out.Text();
}
