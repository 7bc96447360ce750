#pragma once
// Inside the bus only: the client's C callbacks, each handing over to the C++ object its
// closure points at. Every source file of the bus registers its callbacks through these;
// they are called from the client's C code, so none lets an exception out (noexcept ends
// the process rather than unwind through C frames).
#include <exception>
#include <optional>

#include "comm/nats_handles.hpp"
#include "comm/nats_sub.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::comm {

// Runs a user callback; a fault in it is printed and ends that callback only, since
// nothing may unwind through the client's C frames.
template <class F>
void GuardCallback(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        console::Println("catch error ", e.what());
    } catch (...) {
        console::Println("catch error ", "unknown fault");
    }
}

struct NatsHandlers {
    // Connection events; the closure is the bus (defined with the bus).
    static void onDisconnected(natsConnection* nc, void* closure) noexcept;
    static void onReconnected(natsConnection* nc, void* closure) noexcept;
    static void onClosed(natsConnection* nc, void* closure) noexcept;

    // A message of a Subscription; the closure is the Subscription.
    static void onSubMsg(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) noexcept {
        NatsMsgPtr msg(raw);
        auto* s = static_cast<Subscription*>(closure);
        {
            // Waits until Start has stored the subscription; drops what comes after removal.
            std::lock_guard lk(s->mu_);
            if (s->removed_) return;
        }
        s->handler_(*s, nc, NatsMsg(msg.get()));
    }

    // The client will not call the subscription's handler again; the closure is its signal.
    static void onSubComplete(void* closure) noexcept { static_cast<CancelSignal*>(closure)->Fire(); }

    // The connection's last error, if it has one.
    static std::optional<Error> lastError(natsConnection* nc) {
        const char* text = nullptr;
        const natsStatus s = natsConnection_GetLastError(nc, &text);
        if (s == NATS_OK) return std::nullopt;
        return Error(redact::Scrub(text && *text ? text : natsStatus_GetText(s)), static_cast<int>(s));
    }
};

}  // namespace wren::comm
