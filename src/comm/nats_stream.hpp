#pragma once
// Stream watchers: one subject of a JetStream stream consumed through a durable pull
// consumer, started by the run loop on each connection epoch; and stream addresses,
// "stream#topic" or "stream#topic#consumer", that name such a consumer in one text.
#include <chrono>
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

// A watcher whose bind (stream, consumer) or fetch failed tries again on the same
// connection after this wait: half a second at the first failure in a row, doubled at each
// further one, never more than 30 seconds. Zero for no failure.
inline constexpr std::chrono::milliseconds kWatcherRetryFirst{500};
inline constexpr std::chrono::milliseconds kWatcherRetryCap{30'000};
std::chrono::milliseconds WatcherRetryDelay(int failuresInRow);

// The configuration a stream is added with: `name`, the one subject `*subject`, a work
// queue in files, `replicas` copies (below one: one); every other setting the server's default.
void FillStreamConfig(jsStreamConfig& cfg, const std::string& name, const char* const* subject, int64_t replicas);

inline constexpr std::string_view kBadStreamAddress = "streamAndTopic should like stream#topic";

// Splits at every "#"; elements after the third are ignored. Fewer than two elements, or
// an empty stream or topic, is refused with kBadStreamAddress.
Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic);

}  // namespace wren::comm
