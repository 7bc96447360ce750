#pragma once
// Durable webhooks: each content event goes, signed the Standard Webhooks way, to every
// endpoint whose subjects it matches. One JetStream durable consumer per endpoint, shared by
// every copy and holding one event out at a time, so each delivery is made by one copy, in
// the stream's order (so in order per record); a failed delivery is tried again after a
// doubling wait (capped) until webhooks.retrySecond has passed since the event, then it goes
// to the dead-letter stream with its last error. Deliveries run on a thread per endpoint.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/nats_events.hpp"
#include "conf/app.hpp"
#include "relay/http_client.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
}

namespace wren::relay {

struct Endpoint {
    std::string Name;  // letters, digits, "-" and "_": it names the consumer and the dead letters
    std::string Url;
    std::vector<std::string> Subjects;  // NATS patterns ("wren.content.article.*", "wren.content.>")
    std::string Secret;                 // "whsec_<base64>" (the key is the decoded bytes) or the key itself
};

// The endpoints of a webhooks file; a malformed file or entry is an error naming it.
Result<std::vector<Endpoint>> LoadEndpoints(const std::string& file);

// NATS subject matching: "*" one token, ">" the rest (one token at least).
bool SubjectMatches(std::string_view pattern, std::string_view subject);

// "v1," and the base64 HMAC-SHA256 of "<id>.<timestamp>.<body>".
std::string WebhookSignature(std::string_view secret, std::string_view id, int64_t timestamp, std::string_view body);

// The wait after `failures` failed tries: first, doubled each time, at most cap.
std::chrono::milliseconds WebhookBackoff(uint64_t failures, std::chrono::milliseconds first,
                                         std::chrono::milliseconds cap);

// One signed delivery; the answer whatever its status.
Result<OutResponse> Deliver(const Endpoint& e, std::string_view id, std::string_view body,
                            std::chrono::milliseconds timeout);

class Webhooks {
public:
    Webhooks(std::shared_ptr<comm::NatsBus> bus, conf::FeedConf feed, conf::WebhooksConf conf, int64_t replicas,
             std::vector<Endpoint> endpoints);
    ~Webhooks();
    // Makes the dead-letter stream (or says why not; it is tried again), binds each endpoint's
    // consumer, which a new endpoint starts at the events from now on, and starts the threads.
    Status Start();
    uint64_t Delivered() const { return delivered_.load(); }
    uint64_t Failed() const { return failed_.load(); }
    uint64_t Dead() const { return dead_.load(); }

private:
    void run(const Endpoint& e, std::optional<comm::EventConsumer> consumer);
    Result<comm::EventConsumer> bind(const Endpoint& e);
    bool deadLetter(const Endpoint& e, std::string_view subject, std::string_view id, std::string_view body,
                    uint64_t attempts, const std::string& error);
    std::shared_ptr<comm::NatsBus> bus_;
    conf::FeedConf feed_;
    conf::WebhooksConf conf_;
    int64_t replicas_;
    std::vector<Endpoint> endpoints_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> deadStreamMade_{false};
    std::atomic<uint64_t> delivered_{0}, failed_{0}, dead_{0};
    std::vector<std::thread> threads_;
};

}  // namespace wren::relay
