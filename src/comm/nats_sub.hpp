#pragma once
// Plain subscriptions of the bus: a handler bound to a subject (in a queue group or not)
// that lives until the client will not call it again, and the one-shot and queue
// subscriptions built on it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm/cancel.hpp"
#include "comm/json_codec.hpp"
#include "comm/nats_msg.hpp"
#include "comm/nats_replyer.hpp"

namespace wren::comm {

class Subscription {
    struct Key {
        explicit Key() = default;
    };

public:
    using Handler = std::function<void(Subscription&, natsConnection*, const NatsMsg&)>;

    // Subscribes `handler` to `subject`, in `queue` unless it is empty. The first message
    // reaches the handler only after the subscription is stored, so a handler may remove it.
    static Result<std::shared_ptr<Subscription>> Start(natsConnection* nc, const std::string& subject,
                                                       const std::string& queue, Handler handler);
    Subscription(Key, Handler h) : handler_(std::move(h)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Removes the subscription; true only for the call that removed it. Any thread may
    // call it, the handler included; messages still queued are then dropped.
    bool Unsubscribe();
    // Whether the client has called the handler for the last time.
    bool Done() const { return done_.Fired(); }
    bool WaitDone(Duration d) const { return done_.WaitFor(d); }
    natsSubscription* Get() const;

private:
    friend struct NatsHandlers;
    mutable std::mutex mu_;  // held while the subscription is made and stored
    NatsSubPtr sub_;
    bool removed_ = false;
    Handler handler_;
    CancelSignal done_;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

// A handler's value goes back as the reply; none sends nothing.
using SubscribeCallback = std::function<std::optional<JsonValue>(Receiver*, const NatsMsg&)>;

// Referenced by the subscription's handler for as long as the subscription lives.
struct SubOption {
    std::string Sub;
    CreateEnity Obj;  // when set, each payload is decoded into a fresh receiver first
    SubscribeCallback Call;
};

// Removes the subscription it holds, once; later calls do nothing.
using CancelSubscribe = std::function<void()>;

}  // namespace wren::comm
