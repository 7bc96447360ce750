#include <cmath>

#include "comm/nats.hpp"
#include "comm/nats_callbacks.hpp"
#include "util/console.hpp"

namespace wren::comm {
namespace {

// One fetch waits as long as a request of the JetStream context does by default.
constexpr int64_t kFetchWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultRequestTimeout).count();

// Waits `d`, or less when either signal fires.
void pauseWatcher(const Ctx& ctxTerm, const Ctx& ctxConn, std::chrono::milliseconds d) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until && !ctxTerm->Fired();
         now = std::chrono::steady_clock::now()) {
        if (ctxConn->WaitFor(std::min<std::chrono::steady_clock::duration>(kSlice, until - now))) return;
    }
}

int64_t minutesToNanos(double minutes) { return static_cast<int64_t>(minutes * 60e9); }

void printMeta(const NatsStreamWather& w, const NatsMsg& m) {
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, m.get()) != NATS_OK) return;
    const JsMetaPtr meta(raw);
    console::Println("meta for ", meta->Stream, "#", w.Topic, "#", meta->Consumer, "#");
    console::Println("meta NumDelivered", meta->NumDelivered, "NumPending ", meta->NumPending);
    console::Println("meta Sequence.Consumer", meta->Sequence.Consumer, "Sequence.Stream ", meta->Sequence.Stream);
}

// Hands one message to the watcher's callbacks; they settle it.
void dispatch(const NatsStreamWather& w, const NatsMsg& m) {
    if (w.Cb2) {
        w.Cb2(m);
    } else if (!w.Cb) {
        console::Println("error no stream wather callback!!!!");
    } else if (auto rc = DecodeReceiver(w.Entity, m.Data()); !rc) {
        (void)m.Term();
        console::Println("work msg err=>", rc.error());
    } else {
        w.Cb(m, rc->get());
    }
}

}  // namespace

Status NatsBus::ensureStream(jsCtx* js, const std::string& streamName, const std::string& topic) {
    jsStreamInfo* raw = nullptr;
    // Any failure of the query counts as no stream.
    if (js_GetStreamInfo(&raw, js, streamName.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    jsStreamConfig cfg;
    const char* subjects[] = {topic.c_str()};
    FillStreamConfig(cfg, streamName, subjects, streamReplicas_.load(std::memory_order_relaxed));
    raw = nullptr;
    const natsStatus s = js_AddStream(&raw, js, &cfg, nullptr, nullptr);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    const Error added = FromNats(s);
    // Another watcher of the same stream may have added it meanwhile, with its own topic.
    raw = nullptr;
    if (js_GetStreamInfo(&raw, js, streamName.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    return Fail(added);
}

Result<JsCtxPtr> NatsBus::CreateStream(const std::string& streamName, const std::string& topic) {
    auto js = JetStream();
    if (!js) return js;
    if (auto st = ensureStream(js->get(), streamName, topic); !st) {
        console::Println("bus CreateStream err=>", st.error());
        return Fail(st.error());
    }
    return js;
}

// One try at the watcher's stream and durable consumer; prints what failed.
Result<NatsBus::BoundWatcher> NatsBus::bindWatcher(const NatsStreamWather& w) {
    auto js = CreateStream(w.Stream, w.Topic);
    if (!js) {
        console::Println("WatchStream  error=>", js.error());
        return Fail(js.error());
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = w.Stream.c_str();
    if (w.AckWaitMinute > 0) so.Config.AckWait = w.AckWaitMinute * 60'000'000'000;
    if (w.AckWaitMinuteFloat > 0) so.Config.AckWait = minutesToNanos(w.AckWaitMinuteFloat);
    natsSubscription* raw = nullptr;
    const natsStatus s = js_PullSubscribe(&raw, js->get(), w.Topic.c_str(), w.Queue.empty() ? nullptr : w.Queue.c_str(),
                                          nullptr, &so, nullptr);
    if (s != NATS_OK) {
        const Error err = FromNats(s);
        console::Println("WatchStream QueueSubscribeSync err ", w.Stream, w.Topic, err);
        return Fail(err);
    }
    // Destroying keeps the durable consumer on the server; only an unsubscribe would delete it.
    return BoundWatcher{std::move(*js), NatsSubPtr(raw)};
}

bool NatsBus::watcherStopped(const Ctx& ctxTerm, const Ctx& ctxConn, const NatsStreamWather& w) {
    if (ctxTerm->Fired()) {
        console::Println("Watching Stream Termed", w.Stream, w.Topic);
        Quit();
        return true;
    }
    if (ctxConn->Fired()) {
        console::Println("Watching Stream Conn closed", w.Stream, w.Topic);
        return true;
    }
    return false;
}

Status NatsBus::WatchStream(Ctx ctxTerm, Ctx ctxConn, NatsStreamWather* w) {
    console::Println("Watching Stream ", w->Stream, w->Topic, w->Queue);
    // In a cluster the stream's node may be down while the connection is up: the bind is
    // tried again on this connection, with a growing wait, until it holds or a signal fires.
    Result<BoundWatcher> bound = bindWatcher(*w);
    for (int failures = 1; !bound; ++failures) {
        pauseWatcher(ctxTerm, ctxConn, WatcherRetryDelay(failures));
        if (watcherStopped(ctxTerm, ctxConn, *w)) return Fail(bound.error());
        bound = bindWatcher(*w);
    }
    const NatsSubPtr sub = std::move(bound->sub);
    console::Println("Watching Stream succ=>", w->Stream, w->Topic, w->Queue);
    int fetchFailures = 0;
    for (;;) {
        if (watcherStopped(ctxTerm, ctxConn, *w)) return {};
        NatsMsgBatch batch;
        const natsStatus f = natsSubscription_Fetch(&batch.list, sub.get(), 1, kFetchWaitMs, nullptr);
        if (f != NATS_OK || batch.list.Count == 0) {
            // A time-out has waited already; a fetch that fails at once backs off, so the loop never spins.
            if (f == NATS_TIMEOUT || f == NATS_OK) {
                fetchFailures = 0;
            } else {
                pauseWatcher(ctxTerm, ctxConn, WatcherRetryDelay(++fetchFailures));
            }
            continue;
        }
        fetchFailures = 0;
        const NatsMsg m(batch.list.Msgs[0]);
        printMeta(*w, m);
        GuardCallback([&] { dispatch(*w, m); });
    }
}

}  // namespace wren::comm
