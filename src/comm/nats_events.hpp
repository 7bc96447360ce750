#pragma once
// The change feed's part of the bus: the event stream made at start, publishing with a
// message id that the stream's duplicate window drops when it comes again, and durable
// pull consumers that every copy shares. Blocking calls: for the feed's own threads,
// never an I/O thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

typedef struct __natsMsg natsMsg;
typedef struct __natsSubscription natsSubscription;
typedef struct __jsCtx jsCtx;

namespace wren::comm {

class NatsBus;

struct EventStreamConfig {
    std::string Name;
    std::string Subjects;  // one subject, wildcards allowed ("wren.content.>")
    int64_t Replicas = 1;
    std::chrono::seconds DuplicateWindow{300};
    std::chrono::hours MaxAge{0};  // above 0: older events leave the stream
};

// The stream exists afterwards (kept by limits, not by consumers, so every consumer reads
// every event); one that exists is left as it is.
Status EnsureEventStream(NatsBus& bus, const EventStreamConfig& stream);

// One publishing thread's JetStream context.
class EventPublisher {
public:
    static Result<EventPublisher> Make(NatsBus& bus);
    // Waits at most `wait` for the stream's acknowledgement; an id the stream holds already
    // is acknowledged as a duplicate, which counts as published.
    Status Publish(const std::string& subject, std::string_view body, const std::string& msgId,
                   std::chrono::milliseconds wait);

    struct CtxDeleter {
        void operator()(jsCtx* j) const;
    };

private:
    std::unique_ptr<jsCtx, CtxDeleter> js_;
};

// One fetched message; settled by the consumer (unsettled ones come again after the ack wait).
class Delivery {
public:
    std::string_view Subject() const;
    std::string_view Data() const;
    std::string Header(const char* name) const;
    uint64_t StreamSequence() const;
    uint64_t Delivered() const;          // 1 the first time
    int64_t PublishedUnixNanos() const;  // when the stream stored it
    Status Ack() const;
    Status Nak(std::chrono::milliseconds delay) const;
    Status Term() const;

    struct MsgDeleter {
        void operator()(natsMsg* m) const;
    };
    explicit Delivery(natsMsg* m) : msg_(m) {}

private:
    std::unique_ptr<natsMsg, MsgDeleter> msg_;
};

// A durable pull consumer of the stream: every copy that binds the same name shares it, so
// each message goes to one of them at a time.
class EventConsumer {
public:
    struct Options {
        std::string Stream;
        std::string Durable;
        std::string FilterSubject;
        std::chrono::milliseconds AckWait{30'000};
        bool NewOnly = false;       // a new consumer starts at the events published from now on
        int64_t MaxAckPending = 0;  // above 0: at most this many handed out and not yet settled
    };
    static Result<EventConsumer> Bind(NatsBus& bus, const Options& o);
    // Up to `n` messages, waiting at most `wait` for the first; empty on a time-out.
    Result<std::vector<Delivery>> Fetch(int n, std::chrono::milliseconds wait);

    struct SubDeleter {
        void operator()(natsSubscription* s) const;
    };

private:
    std::unique_ptr<jsCtx, EventPublisher::CtxDeleter> js_;
    std::unique_ptr<natsSubscription, SubDeleter> sub_;
};

// A message the stream holds, read back by its sequence.
struct StoredEvent {
    uint64_t Sequence = 0;
    std::string Subject;
    std::string Data;
};
// Every message of the stream from `from` on (at most `limit`), in sequence order.
Result<std::vector<StoredEvent>> ReadStoredEvents(NatsBus& bus, const std::string& stream, uint64_t from, size_t limit);
Status DeleteStoredEvent(NatsBus& bus, const std::string& stream, uint64_t sequence);

}  // namespace wren::comm
