#pragma once
// Stream watchers: one subject of a JetStream stream consumed through a durable pull
// consumer, started by the run loop on each connection epoch.
#include <cstdint>
#include <functional>
#include <string>

#include "comm/nats_replyer.hpp"

namespace wren::comm {

// Callbacks settle the message themselves (acknowledge, negatively acknowledge, terminate).
using WatcherCallback = std::function<void(const NatsMsg&, Receiver*)>;
using WatcherCallback2 = std::function<void(const NatsMsg&)>;

struct NatsStreamWather {
    std::string Stream;
    std::string Topic;
    std::string Queue;  // durable consumer name
    int64_t AckWaitMinute = 0;
    double AckWaitMinuteFloat = 0;  // wins over AckWaitMinute when above zero
    CreateEnity Entity;
    WatcherCallback Cb;
    WatcherCallback2 Cb2;  // when set it takes every message and Cb is not used
    bool Exported = false;
};

// Declared with the bus; no operation uses it.
struct NatsTopicWather {
    std::string Topic;
    WatcherCallback Cb;
};

}  // namespace wren::comm
