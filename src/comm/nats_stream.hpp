#pragma once
// Stream watchers: one subject of a JetStream stream consumed through a durable pull
// consumer, started by the run loop on each connection epoch; and stream addresses,
// "stream#topic" or "stream#topic#consumer", that name such a consumer in one text.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// A stream address taken apart.
struct StreamAddress {
    std::string Stream;
    std::string Topic;
    std::string Consumer;  // the third element (even empty), else the topic as "a-b-queue" for "a.b"
};

inline constexpr std::string_view kBadStreamAddress = "streamAndTopic should like stream#topic";

// Splits at every "#"; elements after the third are ignored. Fewer than two elements, or
// an empty stream or topic, is refused with kBadStreamAddress.
Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic);

}  // namespace wren::comm
