#pragma once
// The bus client: one NATS connection, the replyers and stream watchers it serves, and
// the run loop that starts them, restarts them after every reconnection and ends the
// process on SIGINT or SIGTERM. All its diagnostics are console lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "comm/cancel.hpp"
#include "comm/chan.hpp"
#include "comm/json_codec.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_proxy.hpp"
#include "comm/nats_replyer.hpp"
#include "comm/nats_response.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_sub.hpp"

namespace wren::comm {

struct MongoDB;
class RedisClient;

// Connection events from the client's handlers to the run loop.
inline constexpr int ConnStateDisconned = 1;
inline constexpr int ConnStateReconned = 2;

// The standard address of a NATS server on this machine.
inline constexpr std::string_view kDefaultNatsUrl = "nats://127.0.0.1:4222";

// The servers of a `nats.url` value: one URL or a comma-separated list of them (as the
// masking splits it), blanks around each taken off, empty entries left out; the local
// default when nothing is left.
std::vector<std::string> ParseNatsServers(std::string_view natsUri);
// The list as printed: each URL with its password masked, joined by ",".
std::string ShownNatsServers(const std::vector<std::string>& servers);

using StartStreamWatcherHandle = std::function<Status(NatsStreamWather*)>;

// Options of RequestPackApi (and of pack publishing).
struct RequestOptions {
    Duration Timeout{};                 // above zero: replaces the default of 5 seconds
    std::vector<jsPubOptions> PubOpts;  // pack publishing only
    std::string DeployPack;             // not empty: replaces the default pack "comm"
};

template <class T>
inline constexpr bool kIsDuration = false;
template <class Rep, class Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;

// The first duration among trailing values of any type; `fallback` when there is none.
template <class... Opts>
Duration TimeoutOption(Duration fallback, const Opts&... opts) {
    std::optional<Duration> found;
    [[maybe_unused]] auto take = [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (kIsDuration<V>) {
            if (!found) found = std::chrono::duration_cast<Duration>(v);
        }
    };
    (take(opts), ...);
    return found.value_or(fallback);
}

class NatsBus {
    struct Key {
        explicit Key() = default;
    };

public:
    explicit NatsBus(Key) {}  // made only by NewNatsBus
    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    // The run loop. Runs until the process ends (or until Shutdown, for tools and tests).
    void Run(std::function<void()> cb = {});
    // Drains the connection and closes it at once; outcomes ignored.
    void Quit();
    // The connection's JetStream context with the client's defaults.
    Result<JsCtxPtr> JetStream();
    natsConnection* GetNatsConn() const { return nc_.get(); }
    // Registrations take effect at the run loop's next start step.
    void AddReplyers(const std::vector<NatsMsgReplyer*>& replyers);
    void AddStreamWacher(const std::vector<NatsStreamWather*>& watchers);
    // The registered replyer of a subject, if any.
    const NatsMsgReplyer* FindReplyer(std::string_view subject) const;
    // Whether the run loop has started (runtimeStartStreamWatcher is set).
    bool Running() const;
    // Whether the connection is up now (not reconnecting, not closed).
    bool Connected() const;
    // Reconnections since the first connection.
    uint64_t Reconnections() const { return reconnections_.load(std::memory_order_relaxed); }
    // Copies of each stream added from now on (below one: one).
    void SetStreamReplicas(int64_t replicas) { streamReplicas_.store(replicas, std::memory_order_relaxed); }
    // Ends Run and the tasks it started; a running service never calls it.
    void Shutdown();
    // Replyer subscriptions made so far (a reconnection adds one per replyer).
    size_t ReplyerSubscriptions() const;
    // Stream-watcher tasks that have not ended.
    size_t RunningWatchers() const;

    // ---- request and reply ----

    // The enveloped request, one at a time per bus: the bus lock is held for the whole
    // call. `out` (when given) receives the decoded Result of a successful reply.
    Status RequestApi(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout) {
        return requestApi(subject, data, timeout, {});
    }
    template <JsonDecodable T>
    Status RequestApi(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout, T* out) {
        if (!out) return requestApi(subject, data, timeout, {});
        return requestApi(subject, data, timeout, [out](std::string_view r) { return DecodeJsonText(r, *out); });
    }
    // The raw request: the whole reply body decodes into `out`. Takes no lock.
    template <JsonDecodable T>
    Status Request(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout, T& out) {
        auto body = request(subject, data, timeout);
        if (!body) return Fail(body.error());
        return DecodeJsonText(*body, out);
    }
    // An enveloped request relayed by the pack proxy ("<pack>.pack.public.api"). No lock.
    Status RequestPackApi(std::string_view subject, const JsonValue& payload, const RequestOptions* options = nullptr) {
        return requestPackApi(subject, payload, {}, options);
    }
    template <JsonDecodable T>
    Status RequestPackApi(std::string_view subject, const JsonValue& payload, T* out,
                          const RequestOptions* options = nullptr) {
        if (!out) return requestPackApi(subject, payload, {}, options);
        return requestPackApi(
            subject, payload, [out](std::string_view r) { return DecodeJsonText(r, *out); }, options);
    }

    // ---- publish and subscribe (not restarted by the run loop; the client keeps them) ----

    Status Publish(const std::string& topic, std::string_view data);
    // The JSON form of `obj`; a value that cannot be encoded goes out as an empty message.
    Status PublishObj(const std::string& topic, const JsonValue& obj);
    // Every message on `topic` reaches `handler`. The subscription lasts until removed or
    // until the connection closes, whether or not the caller keeps the handle.
    Result<SubscriptionPtr> Subscribe(const std::string& topic, std::function<void(const NatsMsg&)> handler);
    // Removed at its first message that decodes (a message that does not is terminated).
    Result<CancelSubscribe> SubscribeOnce(const SubOption* opt);
    // In the queue group "<Sub>.queue", shared with replyers of the same subject.
    Result<CancelSubscribe> QueueSubscribe(const SubOption* opt);

    // ---- stream watchers ----

    // Makes sure the stream exists (work queue, file storage, `topic` its one subject);
    // an existing stream is left as it is.
    Result<JsCtxPtr> CreateStream(const std::string& streamName, const std::string& topic);
    // A watcher task's body: consumes one message at a time until one of the signals fires.
    // Gives an error only when it cannot start.
    Status WatchStream(Ctx ctxTerm, Ctx ctxConn, NatsStreamWather* w);

    // ---- pack messages (stream addresses "stream#topic[#consumer]") ----

    // Publishes into the stream, made when missing; the server's acknowledgement is not awaited.
    Status PushMessage(std::string_view streamAndTopic, const JsonValue& data,
                       const std::vector<jsPubOptions>& opts = {});
    // A watcher of the address whose payloads decode as any JSON value (a ReceiverOf<Json>); started at once when
    // the run loop runs, else at its start.
    Status PullMessage(std::string_view streamAndTopic, WatcherCallback callback);
    // Asks the proxy of the pack ("comm" by default) to publish.
    Status PushPackMessage(std::string_view streamAndTopic, const JsonValue& payload,
                           const RequestOptions* options = nullptr);
    // Serves "<pack>#<address>" with `callback` and asks the proxy to forward the stream there.
    Status PullPackMessage(std::string_view pack, std::string_view streamAndTopic, double ackWaitMinute,
                           PackMessageCallback callback);
    // The proxy's part, on its remote bus: a watcher that forwards each message to the
    // registration's callback subject on `localBus`, which must outlive this bus.
    Status CreateRemotePackMessageWatcher(const ReqPullPackMessageApi* req, NatsBus* localBus);

    // ---- the configuration service ----

    // The value (or the development value) of a setting; the first duration among the
    // trailing values replaces the wait of 5 seconds.
    template <class... Opts>
    Result<std::string> RequestConfig(std::string_view key, const Opts&... timoutOption) {
        return requestConfig(ConfigOp::Get, key, {}, TimeoutOption(kDefaultRequestTimeout, timoutOption...));
    }
    template <class... Opts>
    Result<std::string> RequestConfigDev(std::string_view key, const Opts&... timoutOption) {
        return requestConfig(ConfigOp::GetDev, key, {}, TimeoutOption(kDefaultRequestTimeout, timoutOption...));
    }
    // Writes a setting's value (or development value); gives the service's answer.
    template <class... Opts>
    Result<std::string> SetConfig(std::string_view key, std::string_view Value, const Opts&... timoutOption) {
        return requestConfig(ConfigOp::Set, key, Value, TimeoutOption(kDefaultRequestTimeout, timoutOption...));
    }
    template <class... Opts>
    Result<std::string> SetDevConfig(std::string_view key, std::string_view Value, const Opts&... timoutOption) {
        return requestConfig(ConfigOp::SetDev, key, Value, TimeoutOption(kDefaultRequestTimeout, timoutOption...));
    }
    // Data connections from settings, with "MONGO" / "REDIS" taking the received value's place.
    Result<MongoDB> NewMongoDBFromConfig(std::string_view mongoConfKey);
    Result<MongoDB> NewMongoDBFromConfigDev(std::string_view mongoConfKey);
    Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(std::string_view redisConfKey);
    Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(std::string_view redisConfKey);

private:
    friend Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                                       int64_t ReconnDelaySecond,
                                                       std::vector<NatsStreamWather*> streamWacther);
    friend struct NatsHandlers;
    enum class ConfigOp { Get, GetDev, Set, SetDev };

    Status connect(const std::vector<std::string>& servers, int64_t maxReconnect, int64_t reconnDelaySecond);
    enum class Step { First, Reconnected };
    void startSubscribe(Step step);
    void startWatcherTask(NatsStreamWather* w, Ctx conn);
    Status subscribeReplyer(NatsMsgReplyer* r);
    Result<CancelSubscribe> subscribeOption(const SubOption* opt, bool once);
    // The stream exists afterwards, or the error of adding it.
    Status ensureStream(jsCtx* js, const std::string& streamName, const std::string& topic);
    struct BoundWatcher {
        JsCtxPtr js;  // held as long as the subscription
        NatsSubPtr sub;
    };
    Result<BoundWatcher> bindWatcher(const NatsStreamWather& w);
    // Prints the stop line of the signal that fired (quitting on termination); false when none did.
    bool watcherStopped(const Ctx& ctxTerm, const Ctx& ctxConn, const NatsStreamWather& w);
    void keep(SubscriptionPtr sub);
    // Registrations made by the bus itself: refused when one of the same name is there;
    // started (subscribed) at once when the run loop runs, or refused when it must and does not.
    Status registerWatcher(std::unique_ptr<NatsStreamWather> w, std::string_view address, bool mustRun);
    Status registerReplyer(std::unique_ptr<NatsMsgReplyer> r, std::string_view address);

    Status requestApi(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout,
                      const ResultDecoder& decode);
    Result<std::string> request(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout);
    Status requestPackApi(std::string_view subject, const JsonValue& payload, const ResultDecoder& decode,
                          const RequestOptions* options);
    Result<std::string> requestConfig(ConfigOp op, std::string_view key, std::string_view value, Duration wait);

    std::mutex mu_;  // held by RequestApi for a whole request; guards nothing else
    NatsConnPtr nc_;
    std::string url_;  // as printed: its password masked
    Rendezvous<int> reconnChan_;
    CancelSignal closed_;  // the client's last callback (closed handler) has run
    std::atomic<uint64_t> reconnections_{0};
    std::atomic<int64_t> streamReplicas_{1};

    // The registration lists, the run loop's start hook and the epoch change: a registration
    // is either in a start step's copy of the lists or started by the hook, never both.
    mutable std::mutex listsMu_;
    std::vector<NatsStreamWather*> streamWacther_;
    std::vector<NatsTopicWather*> topicWatcher_;
    std::vector<NatsMsgReplyer*> replyers_;
    std::vector<std::unique_ptr<NatsStreamWather>> ownWatchers_;  // made by the pack operations
    std::vector<std::unique_ptr<NatsMsgReplyer>> ownReplyers_;
    StartStreamWatcherHandle runtimeStartStreamWatcher_;

    Ctx ctxTerm_;
    EpochCell epoch_;

    struct WatcherTask {
        Ctx done;
        std::thread thread;
    };
    mutable std::mutex tasksMu_;
    std::vector<WatcherTask> watcherTasks_;
    std::vector<SubscriptionPtr> replyerSubs_;
    std::vector<SubscriptionPtr> subs_;  // plain subscriptions, until they are done
};

// Connects to `natsUri`, one URL or a comma-separated list (the local default when empty).
// The first connection tries each server of the list once; no retry when all fail.
Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect, int64_t ReconnDelaySecond,
                                            std::vector<NatsStreamWather*> streamWacther);
// NewNatsBus, then the replyers that the run loop will serve.
Result<std::shared_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect, int64_t ReconnDelaySecond,
                                             std::vector<NatsStreamWather*> streamWacther,
                                             std::vector<NatsMsgReplyer*> replyers);

}  // namespace wren::comm
