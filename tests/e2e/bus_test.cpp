#include <gtest/gtest.h>

#include <condition_variable>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bus_harness.hpp"
#include "comm/nats_config.hpp"

using namespace wren;
using namespace wren::comm;
using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

NatsMsgReplyer echo(std::string subject, std::atomic<int>& calls) {
    return NewReplyer2<std::string>(std::move(subject), [&calls](const NatsMsg&, std::string& s) -> ReplyValue {
        ++calls;
        return JsonValue(s);
    });
}

}  // namespace

// The first connection prints its start and connected lines; a refused one its failure line, with no bus.
TEST(BusConnect, PrintsConnectionLines) {
    WREN_OWN_NATS(server);
    test::CaptureFd out(1);
    auto bus = NewNatsBus(server.NatsUrl(), -1, 1, {});
    auto refused = NewNatsBus("nats://u:topsecret@127.0.0.1:" + std::to_string(FreePort()), -1, 1, {});
    out.Release();
    ASSERT_TRUE(bus);
    ASSERT_FALSE(refused);
    const std::string text = out.Text();
    EXPECT_TRUE(Contains(text, "conning to nats ====>  " + server.NatsUrl() + "\n")) << text;
    EXPECT_TRUE(Contains(text, " nats bus Connected: " + server.NatsUrl() + "\n")) << text;
    EXPECT_TRUE(Contains(text, "conn to nats failed ====>  nats://u:******@127.0.0.1:")) << text;
    EXPECT_TRUE(Contains(text, "No server available for connection\n")) << text;
    EXPECT_FALSE(Contains(text, "topsecret")) << text;
}

// An empty URL means the local default address, shown in the start line.
TEST(BusConnect, EmptyUrlUsesDefault) {
    test::CaptureFd out(1);
    auto bus = NewNatsBus("", 0, 1, {});
    out.Release();
    EXPECT_TRUE(Contains(out.Text(), "conning to nats ====>  nats://127.0.0.1:4222\n")) << out.Text();
}

// A restart of the server: disconnect and reconnect lines, a new epoch of watchers, the replyer
// subscribed once more in its queue group, and a request still answered exactly once.
TEST(BusRun, ReconnectionStartsANewEpoch) {
    WREN_OWN_NATS(server);
    std::atomic<int> calls{0};
    auto replyer = echo("bus.reconnect", calls);
    NatsStreamWather w1{.Stream = "s1", .Topic = "s1.t", .Queue = "q1"};
    NatsStreamWather w2{.Stream = "s2", .Topic = "s2.t", .Queue = "q2"};
    CapturedStdout out;
    WREN_RUN_BUS(bus, server.NatsUrl(), {&replyer}, {&w1, &w2});
    EXPECT_EQ(bus->RunningWatchers(), 2u);
    EXPECT_EQ(bus->ReplyerSubscriptions(), 1u);
    std::string got;
    EXPECT_TRUE(bus->RequestApi("bus.reconnect", JsonValue("before"), 2s, &got));
    // Both streams made before the stop: a watcher still making its stream waits out the
    // bus's request time-out instead, which a slow (sanitizer) build can reach.
    EXPECT_TRUE(Eventually([&] {
        const auto text = out.Text();
        return Contains(text, "Watching Stream succ=> s1 s1.t q1") &&
               Contains(text, "Watching Stream succ=> s2 s2.t q2");
    }));

    server.Stop();
    EXPECT_TRUE(Eventually([&] { return Contains(out.Text(), " Got disconnected! Reason: "); }));
    EXPECT_TRUE(Eventually([&] { return bus->RunningWatchers() == 0; })) << "the old epoch's watchers end";
    ASSERT_TRUE(server.Restart());
    EXPECT_TRUE(Eventually([&] { return Contains(out.Text(), " Got reconnected to " + server.NatsUrl() + "!\n"); }));
    EXPECT_TRUE(Eventually([&] { return bus->ReplyerSubscriptions() == 2u && bus->RunningWatchers() == 2u; }));

    calls = 0;
    ASSERT_TRUE(bus->RequestApi("bus.reconnect", JsonValue("after"), 2s, &got));
    EXPECT_EQ(got, "after");
    // A second request behind it: a copy of the first delivered to the other subscription
    // would have arrived before this one's answer.
    ASSERT_TRUE(bus->RequestApi("bus.reconnect", JsonValue("again"), 2s, &got));
    EXPECT_EQ(calls.load(), 2) << "two subscriptions in one queue group answer once";
}

// With no reconnection allowed the first loss is final: the closed line ends with an empty line.
TEST(BusRun, NoReconnectClosesForGood) {
    WREN_OWN_NATS(server);
    NatsStreamWather w{.Stream = "s", .Topic = "s.t", .Queue = "q"};
    CapturedStdout out;
    WREN_RUN_BUS(bus, server.NatsUrl(), {}, {&w}, 0);
    server.Stop();
    EXPECT_TRUE(Eventually([&] { return Contains(out.Text(), " Connection closed. Reason: "); }));
    EXPECT_TRUE(Eventually([&] { return bus->RunningWatchers() == 0; }));
    const std::string text = out.Text();
    const size_t closed = text.find(" Connection closed. Reason: ");
    ASSERT_NE(closed, std::string::npos);
    EXPECT_NE(text.find("\n\n", closed), std::string::npos) << text;
    EXPECT_FALSE(bus->RequestApi("any", std::nullopt, 1s));
}

// Two buses serving one subject share its requests through the queue group, each answered once.
TEST(BusReply, QueueGroupSharesRequests) {
    WREN_OWN_NATS(server);
    std::atomic<int> callsA{0}, callsB{0};
    auto a = echo("bus.shared", callsA);
    auto b = echo("bus.shared", callsB);
    WREN_RUN_BUS(busA, server.NatsUrl(), {&a});
    WREN_RUN_BUS(busB, server.NatsUrl(), {&b});
    WREN_CONNECT_BUS(client, server.NatsUrl());
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        std::string got;
        ASSERT_TRUE(client->RequestApi("bus.shared", JsonValue(std::to_string(i)), 2s, &got));
        EXPECT_EQ(got, std::to_string(i));
    }
    EXPECT_EQ(callsA + callsB, kRequests);
    EXPECT_GT(callsA.load(), 0);
    EXPECT_GT(callsB.load(), 0);
}

// RequestApi holds the bus lock for a whole request: the second leaves only after the first returned;
// Request takes no lock and both leave at once.
TEST(BusRequest, RequestApiSerialises) {
    WREN_OWN_NATS(server);
    WREN_CONNECT_BUS(bus, server.NatsUrl());
    // A responder that holds each answer, off its delivery task, until a second request has
    // arrived (or, when none comes, for a while well within the requests' 2 s), and notes at
    // each arrival how many answers had gone out: the order of the two tells a lock.
    struct Arrivals {
        std::mutex mu;
        std::condition_variable changed;
        int arrived = 0;
        int answered = 0;
        std::vector<int> answeredAtArrival;
        std::vector<std::thread> repliers;
        natsConnection* nc;
    } arrivals{.nc = bus->GetNatsConn()};
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_Subscribe(
                  &raw, bus->GetNatsConn(), "bus.slow",
                  [](natsConnection*, natsSubscription*, natsMsg* m, void* c) {
                      auto* a = static_cast<Arrivals*>(c);
                      std::lock_guard lk(a->mu);
                      a->answeredAtArrival.push_back(a->answered);
                      ++a->arrived;
                      a->changed.notify_all();
                      a->repliers.emplace_back([a, reply = std::string(natsMsg_GetReply(m))] {
                          {
                              std::unique_lock lk(a->mu);
                              a->changed.wait_for(lk, 1500ms, [a] { return a->arrived >= 2; });
                              ++a->answered;
                          }
                          natsConnection_PublishString(a->nc, reply.c_str(), R"({"ErrorNo":200,"Result":"1"})");
                      });
                      natsMsg_Destroy(m);
                  },
                  &arrivals),
              NATS_OK);
    NatsSubPtr sub(raw);

    // How many answers had gone out when each of two requests sent at once arrived.
    auto twoAtOnce = [&](auto call) {
        {
            std::lock_guard lk(arrivals.mu);
            arrivals.arrived = arrivals.answered = 0;
            arrivals.answeredAtArrival.clear();
        }
        std::thread first(call), second(call);
        first.join();
        second.join();
        std::vector<std::thread> repliers;
        {
            std::lock_guard lk(arrivals.mu);
            repliers.swap(arrivals.repliers);
        }
        for (auto& t : repliers) t.join();
        std::lock_guard lk(arrivals.mu);
        return arrivals.answeredAtArrival;
    };
    EXPECT_EQ(twoAtOnce([&] { EXPECT_TRUE(bus->RequestApi("bus.slow", std::nullopt, 2s)); }), (std::vector{0, 1}))
        << "RequestApi sent the second request before the first was answered";
    EXPECT_EQ(twoAtOnce([&] {
                  Json out;
                  EXPECT_TRUE(bus->Request("bus.slow", std::nullopt, 2s, out));
              }),
              (std::vector{0, 0}))
        << "Request waited for another request's answer";
}

// The serving side's replies and failures, as requesters see them and as the replyer prints them.
class BusReplyers : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = LocalServer::Nats();
        if (!made) GTEST_SKIP() << made.error().Text();
        server_.emplace(std::move(*made));
        auto bodyOf = [](const NatsMsg& m, Receiver*) -> ReplyValue { return JsonValue(std::string(m.Data())); };
        replyers_ = {
            NewReplyer2<std::string>("r.value",
                                     [](const NatsMsg&, std::string& s) -> ReplyValue { return JsonValue(s + "!"); }),
            NatsMsgReplyer{.Subject = "r.none",
                           .Cb2 = [](const NatsMsg&, Receiver*) -> ReplyValue { return std::nullopt; }},
            NatsMsgReplyer{.Subject = "r.err",
                           .Cb2 = [](const NatsMsg&, Receiver*) -> ReplyValue { return Fail("refused here"); }},
            NatsMsgReplyer{.Subject = "r.body", .Cb2 = bodyOf},
            NatsMsgReplyer{.Subject = "r.silent",
                           .Cb = [](const NatsMsg&, Receiver*) { return std::optional<JsonValue>(); }},
            NatsMsgReplyer{.Subject = "r.nocb"},
            NatsMsgReplyer{.Subject = "r.raw",
                           .Cb = [](const NatsMsg&, Receiver*) { return std::optional(JsonValue("raw")); }},
            NatsMsgReplyer{.Subject = "r.rawenvelope",
                           .Cb =
                               [](const NatsMsg&, Receiver*) {
                                   return std::optional(JsonValue(NatsResponse{200, "", "\"enveloped\""}));
                               }},
            NatsMsgReplyer{.Subject = "r.throw",
                           .Cb2 = [](const NatsMsg&, Receiver*) -> ReplyValue { throw std::runtime_error("kaput"); }},
            NewReplyer2<ReqConfiger>("r.entity",
                                     [](const NatsMsg&, ReqConfiger& r) -> ReplyValue { return JsonValue(r.Name); }),
            NewReplyer2<Json>(std::string("comm.pack.public.api"),
                              [](const NatsMsg&, Json& body) -> ReplyValue { return JsonValue(body); }),
            NewReplyer2<Json>(std::string("p2.pack.public.api"),
                              [](const NatsMsg&, Json& body) -> ReplyValue { return JsonValue(body); }),
        };
        std::vector<NatsMsgReplyer*> refs;
        for (auto& r : replyers_) refs.push_back(&r);
        out_.emplace();
        auto bus = ConnectBus(server_->NatsUrl(), refs);
        ASSERT_TRUE(bus) << bus.error().Text();
        bus_.emplace(std::move(*bus));
    }
    void TearDown() override {
        bus_.reset();
        out_.reset();
    }
    std::string printed() const { return out_ ? out_->Text() : ""; }

    std::optional<LocalServer> server_;
    std::vector<NatsMsgReplyer> replyers_;
    std::optional<CapturedStdout> out_;
    std::optional<RunningBus> bus_;
};

struct ReplyCase {
    const char* name;
    const char* subject;
    std::optional<JsonValue> data;
    bool ok;
    std::string want;         // the decoded Result on success, the error text (or a part of it) on failure
    std::string printedLine;  // a line the replyer prints
};

// Enveloped requests against each kind of replier.
TEST_F(BusReplyers, RequestApiTable) {
    const ReplyCase cases[] = {
        {"a value", "r.value", JsonValue("a"), true, "a!", "replay for  r.value\n"},
        {"no data is an empty body", "r.body", std::nullopt, true, "", "replay for  r.body\n"},
        {"data as compact JSON", "r.body", JsonValue(ReqConfiger{"n"}), true, R"({"Name":"n"})", ""},
        {"callback error", "r.err", std::nullopt, false, "refused here", "error reply2 for r.err refused here\n"},
        {"payload that does not decode", "r.entity", JsonValue::Raw("{not json"), false, "invalid JSON",
         "rplyer work msg err invalid JSON"},
        {"payload of the wrong shape", "r.entity", JsonValue(5), false, "invalid JSON",
         "rplyer work msg err cannot decode"},
        {"a raw value is no envelope", "r.raw", std::nullopt, false, "cannot decode JSON string into an object", ""},
        {"a raw envelope is one", "r.rawenvelope", std::nullopt, true, "enveloped", ""},
        {"no responder", "r.nobody", std::nullopt, false, "No responders available for request", ""},
    };
    for (const auto& c : cases) {
        std::string got = "unset";
        const auto st = (*bus_)->RequestApi(c.subject, c.data, 2s, &got);
        ASSERT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? got : st.error().Text());
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.name;
        } else {
            EXPECT_TRUE(Contains(st.error().Text(), c.want)) << c.name << ": " << st.error().Text();
            EXPECT_EQ(got, "unset") << c.name;
        }
        if (!c.printedLine.empty()) {
            EXPECT_TRUE(Eventually([&] { return Contains(printed(), c.printedLine); }, 2s)) << c.name << printed();
        }
    }
}

// A replier that sends nothing, has no callback or faults leaves the requester to its time-out.
TEST_F(BusReplyers, SilentRepliersTimeOut) {
    for (const char* subject : {"r.silent", "r.nocb", "r.throw"}) {
        const auto begin = std::chrono::steady_clock::now();
        const auto st = (*bus_)->RequestApi(subject, std::nullopt, 300ms);
        ASSERT_FALSE(st) << subject;
        EXPECT_EQ(st.error().Text(), "Timeout") << subject;
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 290ms) << subject;
    }
    EXPECT_TRUE(Contains(printed(), "catch error  kaput\n")) << printed();
}

// No value and no error gives Result null: success, and the receiver is left as it was; without a receiver any Result passes.
TEST_F(BusReplyers, NullResultLeavesReceiver) {
    std::string got = "unchanged";
    EXPECT_TRUE((*bus_)->RequestApi("r.none", std::nullopt, 2s, &got));
    EXPECT_EQ(got, "unchanged");
    EXPECT_TRUE((*bus_)->RequestApi("r.value", JsonValue("x"), 2s));
    int64_t wrongType = 0;
    EXPECT_FALSE((*bus_)->RequestApi("r.value", JsonValue("x"), 2s, &wrongType));
}

// A payload that does not decode is terminated: the requester's reply subject gets the bare "+TERM".
TEST_F(BusReplyers, UndecodablePayloadIsTerminated) {
    natsMsg* raw = nullptr;
    ASSERT_EQ(natsConnection_RequestString(&raw, (*bus_)->GetNatsConn(), "r.entity", "[1,2", 2000), NATS_OK);
    NatsMsgPtr reply(raw);
    EXPECT_EQ(NatsMsg(reply.get()).Data(), "+TERM");
}

// The raw request decodes the whole reply body; a raw value sent where no one waits prints "error reply for".
TEST_F(BusReplyers, RawRequestAndMissingReplySubject) {
    std::string got;
    EXPECT_TRUE((*bus_)->Request("r.raw", std::nullopt, 2s, got));
    EXPECT_EQ(got, "raw");
    ASSERT_EQ(natsConnection_PublishString((*bus_)->GetNatsConn(), "r.raw", ""), NATS_OK);
    EXPECT_TRUE(Eventually([&] { return Contains(printed(), "error reply for r.raw raw\n"); }, 2s)) << printed();
}

// Relayed requests go to "<pack>.pack.public.api" with the payload, the subject and the time-out in nanoseconds.
TEST_F(BusReplyers, RequestPackApiBody) {
    Json body;
    const RequestOptions zero{};
    ASSERT_TRUE((*bus_)->RequestPackApi("svc.do", JsonValue(ReqConfiger{"n"}), &body, &zero));
    EXPECT_EQ(body, Json::parse(R"({"Payload":{"Name":"n"},"Subject":"svc.do","Timeout":5000000000})"));
    const RequestOptions other{.Timeout = 2s, .DeployPack = "p2"};
    ASSERT_TRUE((*bus_)->RequestPackApi("svc.do", JsonValue(1), &body, &other));
    EXPECT_EQ(body, Json::parse(R"({"Payload":1,"Subject":"svc.do","Timeout":2000000000})"));
    EXPECT_TRUE((*bus_)->RequestPackApi("svc.do", JsonValue(1)));
}
