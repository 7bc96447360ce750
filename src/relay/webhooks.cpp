/*
 * Delivers content events to configured endpoints, with one thread and one durable consumer for
 * each. LoadEndpoints checks the configuration; Start makes the dead-letter stream, binds the
 * consumers and starts the threads. Each thread's loop fetches one event, matches its subject,
 * signs and posts it, then acknowledges it, asks for it again after a wait, or moves it to the
 * dead-letter stream. The retry decisions rest on the delivery count and publish time that come
 * with the event, not on state kept here.
 */
#include "relay/webhooks.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "comm/nats_events.hpp"
#include "log/log.hpp"
#include "relay/rebind.hpp"
#include "util/crypto.hpp"

namespace wren::relay {
namespace {

using namespace std::chrono_literals;

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The name becomes part of a durable's name and the last token of a dead-letter subject, which a
// dot would split. The cast is needed because isalnum is undefined for negative char values.
bool goodName(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Keeps empty tokens, so "a..b" gives three and an empty text gives one. The views point into s,
// which must outlive them.
std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t from = 0;;) {
        const size_t dot = s.find('.', from);
        out.push_back(s.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (dot == std::string_view::npos) return out;
        from = dot + 1;
    }
}

}  // namespace

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
    const auto p = tokens(pattern);
    const auto s = tokens(subject);
    for (size_t i = 0; i < p.size(); ++i) {
        // For "wren.content.>" i is 2 here: "wren.content" has two tokens and 2 < 2 fails, while
        // "wren.content.article" has three and matches.
        if (p[i] == ">") return i < s.size();
        if (i >= s.size()) return false;
        if (p[i] != "*" && p[i] != s[i]) return false;
    }
    // The pattern is used up, but a longer subject still fails: "a.b" does not match "a.b.c".
    return p.size() == s.size();
}

std::string WebhookSignature(std::string_view secret, std::string_view id, int64_t timestamp, std::string_view body) {
    std::string key(secret);
    if (secret.starts_with("whsec_")) {
        // If the rest does not decode, the whole secret, prefix included, stays the key.
        if (auto decoded = crypto::Base64StdDecode(secret.substr(6))) key = std::move(*decoded);
    }
    // The receiver rebuilds this text from the headers and the body, so all three must be the very
    // values sent: "e1", 1700000000 and "{}" give "e1.1700000000.{}".
    const std::string signed_ = fmt::format("{}.{}.{}", id, timestamp, body);
    const auto mac = crypto::HmacSha256(key, signed_);
    return "v1," + crypto::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::chrono::milliseconds WebhookBackoff(uint64_t failures, std::chrono::milliseconds first,
                                         std::chrono::milliseconds cap) {
    auto d = first;
    // One failure waits first itself. With first 1 s and cap 10 s, five failures double to 2, 4, 8
    // and 16 s, cut to 10. Stopping at the cap also keeps a large count from overflowing.
    for (uint64_t i = 1; i < failures && d < cap; ++i) d *= 2;
    return std::min(d, cap);
}

Result<std::vector<Endpoint>> LoadEndpoints(const std::string& file) {
    std::ifstream in(file);
    if (!in) return Fail("the webhooks file " + file + " cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    const auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object() || !j.contains("endpoints") || !j["endpoints"].is_array())
        return Fail("the webhooks file " + file + " is not {\"endpoints\": [...]}");
    std::vector<Endpoint> out;
    for (const auto& e : j["endpoints"]) {
        Endpoint ep;
        if (!e.is_object()) return Fail("a webhooks entry is not an object");
        ep.Name = e.value("name", "");
        ep.Url = e.value("url", "");
        ep.Secret = e.value("secret", "");
        if (!goodName(ep.Name)) return Fail("a webhook's name must be letters, digits, - or _: \"" + ep.Name + "\"");
        // Split just to check it, so a bad address stops the load instead of failing at each
        // delivery.
        if (auto u = SplitUrl(ep.Url); !u) return Fail("webhook " + ep.Name + ": " + u.error().Text());
        if (ep.Secret.empty()) return Fail("webhook " + ep.Name + " has no secret");
        if (e.contains("subjects") && e["subjects"].is_array()) {
            for (const auto& s : e["subjects"])
                if (s.is_string()) ep.Subjects.push_back(s.get<std::string>());
        }
        if (ep.Subjects.empty()) return Fail("webhook " + ep.Name + " names no subjects");
        out.push_back(std::move(ep));
    }
    return out;
}

Result<OutResponse> Deliver(const Endpoint& e, std::string_view id, std::string_view body,
                            std::chrono::milliseconds timeout) {
    // Taken anew for each try, in whole seconds, so a retry is signed afresh under the same id.
    const int64_t timestamp = nowNanos() / 1'000'000'000;
    return Send({.Method = "POST",
                 .Url = e.Url,
                 .Headers = {{"Content-Type", "application/json"},
                             {"webhook-id", std::string(id)},
                             {"webhook-timestamp", std::to_string(timestamp)},
                             {"webhook-signature", WebhookSignature(e.Secret, id, timestamp, body)}},
                 .Body = std::string(body),
                 .Timeout = timeout});
}

Webhooks::Webhooks(std::shared_ptr<comm::NatsBus> bus, conf::FeedConf feed, conf::WebhooksConf conf, int64_t replicas,
                   std::vector<Endpoint> endpoints)
    : bus_(std::move(bus)), feed_(std::move(feed)), conf_(std::move(conf)), replicas_(replicas),
      endpoints_(std::move(endpoints)) {}

Webhooks::~Webhooks() {
    stop_.store(true);
    // The threads use this object and its endpoints, so they must end before the members go.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

Status Webhooks::Start() {
    Status made = comm::EnsureEventStream(*bus_, {conf_.DeadStream, conf_.DeadSubject + ".>", replicas_});
    // A failure does not hold up deliveries: deadLetter tries again when it needs the stream, and
    // the caller still gets the status.
    deadStreamMade_.store(static_cast<bool>(made));
    for (const Endpoint& e : endpoints_) {
        std::optional<comm::EventConsumer> first;
        if (auto bound = bind(e)) first.emplace(std::move(*bound));
        // The thread keeps a reference into endpoints_, so the vector must not change once the
        // threads run.
        threads_.emplace_back([this, &e, c = std::move(first)]() mutable { run(e, std::move(c)); });
    }
    return made;
}

bool Webhooks::deadLetter(const Endpoint& e, std::string_view subject, std::string_view id, std::string_view body,
                          uint64_t attempts, const std::string& error) {
    if (!deadStreamMade_.load()) {
        if (!comm::EnsureEventStream(*bus_, {conf_.DeadStream, conf_.DeadSubject + ".>", replicas_})) return false;
        deadStreamMade_.store(true);
    }
    auto pub = comm::EventPublisher::Make(*bus_);
    // On false, run hands the event back instead of acknowledging it, so it is not lost while no
    // letter is stored.
    if (!pub) return false;
    nlohmann::json letter = {{"endpoint", e.Name},        {"subject", subject}, {"id", id},
                             {"attempts", attempts},      {"error", error},     {"deadAt", nowNanos() / 1'000'000},
                             {"event", std::string(body)}};
    // Made again after a fault, the same letter is dropped by its id.
    return static_cast<bool>(
        pub->Publish(conf_.DeadSubject + "." + e.Name, letter.dump(), fmt::format("dead:{}:{}", e.Name, id), 5s));
}

Result<comm::EventConsumer> Webhooks::bind(const Endpoint& e) {
    const auto timeout = std::chrono::seconds(std::max<int64_t>(conf_.TimeoutSecond, 1));
    // AckWait outlasts the request limit, so a slow try can be settled before the event is handed
    // out again: a timeout of 10 s gives 40 s. With one event pending at most, a failing one holds
    // back those after it, which keeps the order.
    return comm::EventConsumer::Bind(*bus_, {.Stream = feed_.Stream,
                                             .Durable = "wren-webhook-" + e.Name,
                                             .FilterSubject = feed_.Subject + ".>",
                                             .AckWait = timeout + 30s,
                                             .NewOnly = true,
                                             .MaxAckPending = 1});
}

void Webhooks::run(const Endpoint& e, std::optional<comm::EventConsumer> consumer) {
    const auto timeout = std::chrono::seconds(std::max<int64_t>(conf_.TimeoutSecond, 1));
    // At least 1 ms, because a zero wait would stay zero however often it is doubled.
    const auto first = std::chrono::milliseconds(std::max<int64_t>(conf_.BackoffFirstMillis, 1));
    const auto cap = std::chrono::milliseconds(std::max<int64_t>(conf_.BackoffCapSecond, 1) * 1000);
    // Zero makes the first failed try the last.
    const int64_t retryNanos = std::max<int64_t>(conf_.RetrySecond, 0) * 1'000'000'000;
    int failures = 0;
    while (!stop_.load()) {
        if (!EnsureBound(consumer, failures, [&] { return bind(e); })) continue;
        auto batch = consumer->Fetch(1, 1s);
        if (!batch) {
            consumer.reset();
            continue;
        }
        for (const comm::Delivery& d : *batch) {
            const std::string subject(d.Subject());
            bool wanted = false;
            for (const auto& p : e.Subjects) wanted = wanted || SubjectMatches(p, subject);
            // Acknowledged all the same, because with one pending event an unsettled one would
            // block the rest.
            if (!wanted) {
                (void)d.Ack();
                continue;
            }
            std::string id = d.Header("Nats-Msg-Id");
            // The sequence stays the same on redelivery, so the receiver can still recognise a
            // repeat.
            if (id.empty()) id = fmt::format("seq:{}", d.StreamSequence());
            auto answer = Deliver(e, id, d.Data(), timeout);
            if (answer && answer->Status >= 200 && answer->Status < 300) {
                (void)d.Ack();
                delivered_.fetch_add(1);
                continue;
            }
            failed_.fetch_add(1);
            const std::string error = answer ? fmt::format("HTTP status {}", answer->Status) : answer.error().Text();
            const int64_t left = d.PublishedUnixNanos() + retryNanos - nowNanos();
            if (left <= 0) {
                if (deadLetter(e, subject, id, d.Data(), d.Delivered(), error)) {
                    (void)d.Ack();
                    dead_.fetch_add(1);
                    log::Errorf("webhook {}: event {} is a dead letter after {} tries: {}", e.Name, id, d.Delivered(),
                                error);
                } else {
                    (void)d.Nak(1s);
                }
                continue;
            }
            // The wait is cut to the time left: a 30 s backoff with 10 s left gives one last try
            // just past the limit. The extra millisecond makes up for the truncated division,
            // without which that try could come just before the limit.
            const auto wait = std::min<std::chrono::milliseconds>(WebhookBackoff(d.Delivered(), first, cap),
                                                                  std::chrono::milliseconds(left / 1'000'000 + 1));
            (void)d.Nak(wait);
        }
    }
}

}  // namespace wren::relay
