#pragma once
// The relays' consumers come and go with the bus: each turn of a relay's loop makes sure it
// has one, and after a failed bind waits a little longer each time (0.5 s doubling to 30 s),
// so a bus that is down is not asked in a loop.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "comm/nats_events.hpp"

namespace wren::relay {

// True when `consumer` is bound (already, or by `bind` now); false after a failed bind and
// its wait. `failures` counts the binds failed in a row.
template <class Bind>
bool EnsureBound(std::optional<comm::EventConsumer>& consumer, int& failures, Bind&& bind) {
    using namespace std::chrono_literals;
    if (consumer) return true;
    auto bound = bind();
    if (!bound) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(30s, 500ms * (1 << std::min(failures++, 6))));
        return false;
    }
    failures = 0;
    consumer.emplace(std::move(*bound));
    return true;
}

}  // namespace wren::relay
