/*
 * Takes content events from the bus in batches and sends one PURGE request for each JSON object,
 * then settles the event by the outcome: acknowledged when purged, terminated when it is no
 * object, handed back for a later try otherwise. Start binds the consumer and passes it through
 * first_ to one thread, which owns it from then on; the destructor stops and joins that thread.
 */
#include "relay/purge.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <optional>

#include "comm/nats_events.hpp"
#include "log/log.hpp"
#include "relay/http_client.hpp"
#include "relay/rebind.hpp"

namespace wren::relay {
namespace {

using namespace std::chrono_literals;

// What an event purges: the record's own name and its resource's lists (the names the
// content reads carry).
std::string keysOf(const nlohmann::json& event) {
    // Resource "article" and record "42" give "article:42 article-list": two keys in one header,
    // parted by a space.
    const std::string resource = event.value("resource", "");
    const std::string id = event.value("recordId", "");
    return fmt::format("{0}:{1} {0}-list", resource, id);
}

}  // namespace

PurgeConsumer::PurgeConsumer(std::shared_ptr<comm::NatsBus> bus, conf::FeedConf feed, conf::CdnConf cdn)
    : bus_(std::move(bus)), feed_(std::move(feed)), cdn_(std::move(cdn)) {}

PurgeConsumer::~PurgeConsumer() {
    stop_.store(true);
    // stop_ is read between batches, so this waits for the batch in hand.
    if (thread_.joinable()) thread_.join();
}

Result<comm::EventConsumer> PurgeConsumer::bind() {
    // A new consumer starts with the events from now on: what a cache holds now was fetched
    // after any older event.
    return comm::EventConsumer::Bind(*bus_, {.Stream = feed_.Stream,
                                             .Durable = cdn_.PurgeConsumer,
                                             .FilterSubject = feed_.Subject + ".>",
                                             .AckWait = 30s,
                                             .NewOnly = true});
}

void PurgeConsumer::Start() {
    // Bound before the thread starts, so run can take first_ without a lock; a failed bind is left
    // for run to repeat.
    if (auto bound = bind()) first_.emplace(std::move(*bound));
    thread_ = std::thread([this] { run(); });
}

void PurgeConsumer::run() {
    std::optional<comm::EventConsumer> consumer = std::move(first_);
    int failures = 0;
    while (!stop_.load()) {
        if (!EnsureBound(consumer, failures, [this] { return bind(); })) continue;
        auto batch = consumer->Fetch(32, 1s);
        if (!batch) {
            // Dropped so that the next turn binds a fresh one instead of fetching again from one
            // that failed.
            consumer.reset();
            continue;
        }
        for (const comm::Delivery& d : *batch) {
            // Without exceptions, malformed text gives a discarded value, which is not an object
            // either.
            const auto event = nlohmann::json::parse(d.Data(), nullptr, false);
            if (!event.is_object()) {
                (void)d.Term();  // not an event: it never will be
                continue;
            }
            auto answer = Send(
                {.Method = "PURGE", .Url = cdn_.PurgeUrl, .Headers = {{"xkey-purge", keysOf(event)}}, .Timeout = 5s});
            if (answer && answer->Status < 300) {
                (void)d.Ack();
                purged_.fetch_add(1);
                continue;
            }
            log::Errorf("cdn purge of {} failed: {}", event.value("id", ""),
                        answer ? fmt::format("status {}", answer->Status) : answer.error().Text());
            (void)d.Nak(1s);
        }
    }
}

}  // namespace wren::relay
