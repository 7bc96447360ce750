#pragma once
// A bus under test: connected to a server of the test's own, its run loop on a thread,
// stopped and torn down when the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../support/capture_fd.hpp"
#include "bus_servers.hpp"
#include "comm/nats.hpp"

namespace wren::e2e {

class RunningBus {
public:
    explicit RunningBus(std::shared_ptr<comm::NatsBus> bus) : bus_(std::move(bus)) {
        std::promise<void> started;
        auto ready = started.get_future();
        runner_ = std::thread([this, &started] { bus_->Run([&] { started.set_value(); }); });
        ready.wait();
        // The start step's subscriptions reach the server before the test goes on.
        natsConnection_Flush(bus_->GetNatsConn());
    }
    ~RunningBus() {
        bus_->Shutdown();
        runner_.join();
    }
    RunningBus(const RunningBus&) = delete;
    RunningBus& operator=(const RunningBus&) = delete;

    comm::NatsBus* operator->() const { return bus_.get(); }
    comm::NatsBus& operator*() const { return *bus_; }

private:
    std::shared_ptr<comm::NatsBus> bus_;
    std::thread runner_;
};

// Standard output captured for the test; when the test fails it is written out again,
// so the failures reported while it was captured are seen.
class CapturedStdout {
public:
    CapturedStdout() : cap_(1) {}
    ~CapturedStdout() {
        cap_.Release();
        if (::testing::Test::HasFailure()) std::fputs(cap_.Text().c_str(), stdout);
    }
    std::string Text() const { return cap_.Text(); }

private:
    test::CaptureFd cap_;
};

// A bus on `url` with its registrations, or why it did not connect: callers assert on it
// (WREN_CONNECT_BUS, WREN_RUN_BUS) before they use it.
inline Result<std::shared_ptr<comm::NatsBus>> ConnectBus(const std::string& url,
                                                         std::vector<comm::NatsMsgReplyer*> replyers = {},
                                                         std::vector<comm::NatsStreamWather*> watchers = {},
                                                         int64_t maxReconnect = -1) {
    auto bus = comm::NewNatsBus2(url, maxReconnect, 1, std::move(watchers), std::move(replyers));
    if (!bus) return Fail(bus.error());
    return *bus;
}

// A bare request of the client: the reply's body, or the client's error text.
inline Result<std::string> RawRequest(natsConnection* nc, const std::string& subject, std::string_view body,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    natsMsg* raw = nullptr;
    const natsStatus s = natsConnection_Request(&raw, nc, subject.c_str(), body.data(), static_cast<int>(body.size()),
                                                timeout.count());
    if (s != NATS_OK) return Fail(natsStatus_GetText(s));
    comm::NatsMsgPtr reply(raw);
    return std::string(comm::NatsMsg(reply.get()).Data());
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `cond` until it holds or `timeout` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace wren::e2e

// A private nats-server for this test, or a skipped test when it cannot start.
#define WREN_OWN_NATS(var)                                    \
    auto var##Made = wren::e2e::LocalServer::Nats();          \
    if (!var##Made) GTEST_SKIP() << var##Made.error().Text(); \
    auto& var = *var##Made

// `var`, a bus connected by ConnectBus(...), or the test ends here with the reason.
#define WREN_CONNECT_BUS(var, ...)                       \
    auto var##Made = wren::e2e::ConnectBus(__VA_ARGS__); \
    ASSERT_TRUE(var##Made) << var##Made.error().Text();  \
    std::shared_ptr<wren::comm::NatsBus> var = std::move(*var##Made)

// `var`, a RunningBus on a bus connected by ConnectBus(...), or the test ends here.
#define WREN_RUN_BUS(var, ...)                     \
    WREN_CONNECT_BUS(var##Connected, __VA_ARGS__); \
    wren::e2e::RunningBus var(std::move(var##Connected))
