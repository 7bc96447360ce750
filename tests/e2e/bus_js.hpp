#pragma once
// What the server holds for a stream and a consumer, read back through the client, and
// stream watchers run on threads of the test with signals of its own.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include "bus_harness.hpp"

namespace wren::e2e {

struct StreamState {
    std::vector<std::string> subjects;
    jsRetentionPolicy retention = js_LimitsPolicy;
    uint64_t msgs = 0;
    int64_t replicas = 0;
};

inline Result<StreamState> ReadStream(comm::NatsBus& bus, const std::string& name) {
    auto js = bus.JetStream();
    if (!js) return Fail(js.error());
    jsStreamInfo* raw = nullptr;
    if (const natsStatus s = js_GetStreamInfo(&raw, js->get(), name.c_str(), nullptr, nullptr); s != NATS_OK) {
        return Fail(comm::FromNats(s));
    }
    const comm::JsStreamInfoPtr si(raw);
    StreamState st{{}, si->Config->Retention, si->State.Msgs, si->Config->Replicas};
    for (int i = 0; i < si->Config->SubjectsLen; ++i) st.subjects.emplace_back(si->Config->Subjects[i]);
    return st;
}

struct ConsumerState {
    int64_t ackWait = 0;  // nanoseconds
    int64_t numAckPending = 0;
    int64_t numRedelivered = 0;
    int64_t numWaiting = 0;  // pull requests waiting at the server
};

inline Result<ConsumerState> ReadConsumer(comm::NatsBus& bus, const std::string& stream, const std::string& consumer) {
    auto js = bus.JetStream();
    if (!js) return Fail(js.error());
    jsConsumerInfo* raw = nullptr;
    const natsStatus s = js_GetConsumerInfo(&raw, js->get(), stream.c_str(), consumer.c_str(), nullptr, nullptr);
    if (s != NATS_OK) return Fail(comm::FromNats(s));
    const comm::JsConsumerInfoPtr ci(raw);
    return ConsumerState{ci->Config->AckWait, ci->NumAckPending, ci->NumRedelivered, ci->NumWaiting};
}

// Watchers on threads of the test, each on signals of its own (or a shared termination).
class Watchers {
public:
    explicit Watchers(comm::NatsBus& bus) : bus_(bus) {}
    ~Watchers() { Stop(); }

    struct Task {
        comm::Ctx conn = comm::NewCtx();
        comm::CancelSignal ended;
        Status result;
        std::thread thread;
    };

    Task& Start(comm::NatsStreamWather& w, comm::Ctx term = comm::NewCtx()) {
        Task& t = tasks_.emplace_back();
        t.thread = std::thread([this, &t, &w, term] {
            t.result = bus_.WatchStream(term, t.conn, &w);
            t.ended.Fire();
        });
        return t;
    }

    // Ends every watcher at once: the epochs fire and closing the connection ends their fetches.
    void Stop() {
        for (auto& t : tasks_) t.conn->Fire();
        natsConnection_Close(bus_.GetNatsConn());
        for (auto& t : tasks_) {
            if (t.thread.joinable()) t.thread.join();
        }
    }

private:
    comm::NatsBus& bus_;
    std::list<Task> tasks_;
};

}  // namespace wren::e2e
