/*
 * Builds the bus, runs its loop and takes it down. Client callbacks do not start or stop watchers
 * themselves: they pass disconnect and reconnect events through reconnChan_ to Run, which fires
 * the current epoch on the first and starts everything under a new epoch on the second. listsMu_
 * guards what is registered and tasksMu_ what is running; where both are needed, listsMu_ is taken
 * first. Watchers and replyers are used through raw pointers and must stay alive as long as the
 * bus uses them.
 */
#include "comm/nats.hpp"

#include <algorithm>
#include <climits>

#include "comm/nats_callbacks.hpp"
#include "comm/signals.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"
#include "util/timefmt.hpp"

namespace wren::comm {
namespace {

// The limit is given to each wait separately, so 3 subscriptions and the closed callback can take
// up to 20 seconds together.
constexpr auto kTeardownWait = std::chrono::seconds(5);

// Limits instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would give a
// negative number.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::vector<std::string> ParseNatsServers(std::string_view natsUri) {
    std::vector<std::string> out;
    for (std::string_view url : redact::SplitUrlList(natsUri)) out.emplace_back(url);
    if (out.empty()) out.emplace_back(kDefaultNatsUrl);
    return out;
}

std::string ShownNatsServers(const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& url : servers) {
        if (!out.empty()) out += ',';
        out += redact::MaskUrlPassword(url);
    }
    return out;
}

// The connection's callbacks; the client runs them one after another on its callback task.
void NatsHandlers::onDisconnected(natsConnection* nc, void* closure) noexcept {
    auto* bus = static_cast<NatsBus*>(closure);
    const std::optional<Error> err = lastError(nc);
    console::Printf("{} Got disconnected! Reason: {}\n", timefmt::LocalStamp(), QuoteError(err ? &*err : nullptr));
    // Blocks the callback task until Run takes the event or Shutdown closes the channel. A later
    // reconnect event therefore cannot overtake this one.
    bus->reconnChan_.Send(ConnStateDisconned);
}

void NatsHandlers::onReconnected(natsConnection* nc, void* closure) noexcept {
    auto* bus = static_cast<NatsBus*>(closure);
    char url[512] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    console::Printf("{} Got reconnected to {}!\n", timefmt::LocalStamp(), redact::MaskUrlPassword(url));
    bus->reconnections_.fetch_add(1, std::memory_order_relaxed);
    bus->reconnChan_.Send(ConnStateReconned);
}

void NatsHandlers::onClosed(natsConnection* nc, void* closure) noexcept {
    auto* bus = static_cast<NatsBus*>(closure);
    const std::optional<Error> err = lastError(nc);
    console::Println(
        fmt::format("{} Connection closed. Reason: {}\n", timefmt::LocalStamp(), QuoteError(err ? &*err : nullptr)));
    // Has to stay the last use of `bus`: the destructor waits for this signal and then lets the
    // object go.
    bus->closed_.Fire();
}

Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect, int64_t ReconnDelaySecond,
                                            std::vector<NatsStreamWather*> streamWacther) {
    const std::vector<std::string> servers = ParseNatsServers(natsUri);
    const std::string shown = ShownNatsServers(servers);
    console::Println("conning to nats ====> ", shown);
    auto bus = std::make_shared<NatsBus>(NatsBus::Key{});
    bus->url_ = shown;
    bus->streamWacther_ = std::move(streamWacther);
    if (auto st = bus->connect(servers, MaxReconnect, ReconnDelaySecond); !st) {
        console::Println("conn to nats failed ====> ", shown, st.error());
        return Fail(st.error());
    }
    console::Printf("{} nats bus Connected: {}\n", timefmt::LocalStamp(), shown);
    return bus;
}

Result<std::shared_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect, int64_t ReconnDelaySecond,
                                             std::vector<NatsStreamWather*> streamWacther,
                                             std::vector<NatsMsgReplyer*> replyers) {
    auto bus = NewNatsBus(std::move(natsUri), MaxReconnect, ReconnDelaySecond, std::move(streamWacther));
    if (!bus) return bus;
    (*bus)->AddReplyers(replyers);
    return bus;
}

Status NatsBus::connect(const std::vector<std::string>& servers, int64_t maxReconnect, int64_t reconnDelaySecond) {
    // Before the client can quote a URL in its errors.
    for (const std::string& url : servers) redact::RegisterUrlPasswords(url);
    std::vector<const char*> urls;
    for (const std::string& url : servers) urls.push_back(url.c_str());
    natsOptions* rawOpts = nullptr;
    natsStatus s = natsOptions_Create(&rawOpts);
    if (s != NATS_OK) return Fail(FromNats(s));
    NatsOptionsPtr opts(rawOpts);
    // Seconds to milliseconds: 2 gives 2000 and -3 gives 0. The upper bound is INT64_MAX / 1000 so
    // that the multiplication cannot overflow.
    const int64_t waitMs = std::clamp<int64_t>(reconnDelaySecond, 0, INT64_MAX / 1000) * 1000;
    // The whole list: the first connection tries each server once, reconnections go round it.
    if ((s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()))) != NATS_OK ||
        (s = natsOptions_SetMaxReconnect(opts.get(), clampInt(maxReconnect))) != NATS_OK ||
        (s = natsOptions_SetReconnectWait(opts.get(), waitMs)) != NATS_OK ||
        (s = natsOptions_SetDisconnectedCB(opts.get(), NatsHandlers::onDisconnected, this)) != NATS_OK ||
        (s = natsOptions_SetReconnectedCB(opts.get(), NatsHandlers::onReconnected, this)) != NATS_OK ||
        (s = natsOptions_SetClosedCB(opts.get(), NatsHandlers::onClosed, this)) != NATS_OK) {
        return Fail(FromNats(s));
    }
    natsConnection* raw = nullptr;
    if ((s = natsConnection_Connect(&raw, opts.get())) != NATS_OK) return Fail(FromNats(s));
    nc_.reset(raw);
    return {};
}

NatsBus::~NatsBus() {
    // Goes first because it releases a callback that is blocked in Send. Callbacks run one after
    // another, so onClosed, awaited at the end, could not run behind a blocked one.
    Shutdown();
    std::vector<WatcherTask> tasks;
    std::vector<SubscriptionPtr> subs;
    {
        std::lock_guard lk(tasksMu_);
        tasks.swap(watcherTasks_);
        subs = std::move(replyerSubs_);
        subs.insert(subs.end(), subs_.begin(), subs_.end());
        subs_.clear();
    }
    // The client may be inside a handler that uses a replyer or this bus: wait it out.
    for (auto& s : subs) {
        s->Unsubscribe();
        s->WaitDone(kTeardownWait);
    }
    // Closing ends the fetches that watchers of the last epoch wait in.
    if (nc_) natsConnection_Close(nc_.get());
    for (auto& t : tasks) {
        if (t.thread.joinable()) t.thread.join();
    }
    if (nc_) {
        // The return of the close call does not mean that onClosed has run, and onClosed still
        // uses this object, hence the wait.
        closed_.WaitFor(kTeardownWait);
        nc_.reset();
    }
}

void NatsBus::Shutdown() {
    reconnChan_.Close();
    // Before the first start step there is no epoch, and Current() gives null.
    if (auto conn = epoch_.Current()) conn->Fire();
}

void NatsBus::Run(std::function<void()> cb) {
    // Set before the first start step, because each watcher task copies it.
    ctxTerm_ = NewCtx();
    const TerminationWatch signalTask([term = ctxTerm_] { term->Fire(); });
    startSubscribe(Step::First);
    // Runs on this thread after the start step; connection events wait in Send until it returns.
    if (cb) cb();
    while (const auto state = reconnChan_.Receive()) {
        if (*state == ConnStateDisconned) {
            // Stops the watchers of the lost connection and leaves replyer subscriptions alone.
            // The epoch is not null here, since the first start step made one.
            epoch_.Current()->Fire();
        } else if (*state == ConnStateReconned) {
            startSubscribe(Step::Reconnected);
        }
    }
    // Shutdown closed the channel.
    std::lock_guard lk(listsMu_);
    runtimeStartStreamWatcher_ = nullptr;
}

void NatsBus::startSubscribe(Step step) {
    std::vector<NatsStreamWather*> watchers;
    std::vector<NatsMsgReplyer*> replyers;
    Ctx conn;
    {
        std::lock_guard lk(listsMu_);
        // Epoch, hook and copies change in one hold of the lock. A watcher registered before it is
        // in the copy; one registered after it meets the hook and the new epoch.
        conn = epoch_.Renew();
        if (step == Step::First) {
            runtimeStartStreamWatcher_ = [this](NatsStreamWather* w) -> Status {
                // Asks for the epoch at call time, so the hook, set once, stays right after
                // reconnections.
                startWatcherTask(w, epoch_.Current());
                return {};
            };
        }
        watchers = streamWacther_;
        replyers = replyers_;
    }
    for (auto* w : watchers) startWatcherTask(w, conn);
    // A replyer that fails to subscribe waits for the next reconnection.
    for (auto* r : replyers) (void)subscribeReplyer(r);
}

void NatsBus::startWatcherTask(NatsStreamWather* w, Ctx conn) {
    std::lock_guard lk(tasksMu_);
    // Tasks of earlier epochs that have ended are joined here, so the list stays short.
    std::erase_if(watcherTasks_, [](WatcherTask& t) {
        // Firing `done` is the task's last action, so the join is brief. It is needed: destroying
        // a std::thread that is still joinable ends the program.
        if (!t.done->Fired()) return false;
        t.thread.join();
        return true;
    });
    auto done = NewCtx();
    // An error from WatchStream just ends the task; the watcher stays registered, and the next
    // reconnection starts it again.
    watcherTasks_.push_back({done, std::thread([this, term = ctxTerm_, conn = std::move(conn), w, done] {
                                 (void)WatchStream(term, conn, w);
                                 done->Fire();
                             })});
}

Status NatsBus::subscribeReplyer(NatsMsgReplyer* r) {
    // Subscriptions from before a reconnection stay next to the new ones; within a queue group the
    // server gives a request to one member only. The handler holds the bare `r`, so the replyer
    // must outlive the subscription.
    auto sub = Subscription::Start(
        nc_.get(), r->Subject, QueueOf(r->Subject),
        [r](Subscription&, natsConnection* nc, const NatsMsg& m) { HandleReplyerMsg(nc, *r, m); });
    if (!sub) return Fail(sub.error());
    std::lock_guard lk(tasksMu_);
    replyerSubs_.push_back(std::move(*sub));
    return {};
}

void NatsBus::keep(SubscriptionPtr sub) {
    std::lock_guard lk(tasksMu_);
    std::erase_if(subs_, [](const SubscriptionPtr& s) { return s->Done(); });
    subs_.push_back(std::move(sub));
}

size_t NatsBus::ReplyerSubscriptions() const {
    // Entries leave this list only in the destructor: 2 replyers and 1 reconnection give 4 when
    // each subscription succeeds.
    std::lock_guard lk(tasksMu_);
    return replyerSubs_.size();
}

size_t NatsBus::RunningWatchers() const {
    std::lock_guard lk(tasksMu_);
    return static_cast<size_t>(std::count_if(watcherTasks_.begin(), watcherTasks_.end(),
                                             [](const WatcherTask& t) { return !t.done->Fired(); }));
}

void NatsBus::AddReplyers(const std::vector<NatsMsgReplyer*>& replyers) {
    // No duplicate check and no start here: while the loop runs, new entries wait for the next
    // reconnection.
    std::lock_guard lk(listsMu_);
    replyers_.insert(replyers_.end(), replyers.begin(), replyers.end());
}

void NatsBus::AddStreamWacher(const std::vector<NatsStreamWather*>& watchers) {
    std::lock_guard lk(listsMu_);
    streamWacther_.insert(streamWacther_.end(), watchers.begin(), watchers.end());
}

bool NatsBus::Connected() const { return nc_ && natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED; }

const NatsMsgReplyer* NatsBus::FindReplyer(std::string_view subject) const {
    std::lock_guard lk(listsMu_);
    auto it = std::find_if(replyers_.begin(), replyers_.end(),
                           [&](const NatsMsgReplyer* r) { return r->Subject == subject; });
    return it == replyers_.end() ? nullptr : *it;
}

Status NatsBus::registerWatcher(std::unique_ptr<NatsStreamWather> w, std::string_view address, bool mustRun) {
    std::lock_guard lk(listsMu_);
    if (mustRun && !runtimeStartStreamWatcher_) return Fail("remote bus is not running");
    // All three must agree: the same stream and topic under another Queue is a new watcher. A
    // refused `w` is destroyed on return.
    const bool taken = std::any_of(streamWacther_.begin(), streamWacther_.end(), [&](const NatsStreamWather* o) {
        return o->Stream == w->Stream && o->Topic == w->Topic && o->Queue == w->Queue;
    });
    if (taken) return Fail(fmt::format("pack message Subject {} has registered", address));
    NatsStreamWather* added = ownWatchers_.emplace_back(std::move(w)).get();
    streamWacther_.push_back(added);
    // Called with listsMu_ held, which is not recursive, so the hook must not lock it again.
    if (runtimeStartStreamWatcher_) return runtimeStartStreamWatcher_(added);
    return {};
}

Status NatsBus::registerReplyer(std::unique_ptr<NatsMsgReplyer> r, std::string_view address) {
    std::lock_guard lk(listsMu_);
    const bool taken = std::any_of(replyers_.begin(), replyers_.end(),
                                   [&](const NatsMsgReplyer* o) { return o->Subject == r->Subject; });
    if (taken) return Fail(fmt::format("pack message Subject {} has registered", address));
    NatsMsgReplyer* added = ownReplyers_.emplace_back(std::move(r)).get();
    replyers_.push_back(added);
    // Served at once while the loop runs; the next start step subscribes it like the others.
    if (runtimeStartStreamWatcher_) (void)subscribeReplyer(added);
    return {};
}

bool NatsBus::Running() const {
    std::lock_guard lk(listsMu_);
    // The hook doubles as the running flag: set in the first start step, cleared when Run ends.
    return static_cast<bool>(runtimeStartStreamWatcher_);
}

void NatsBus::Quit() {
    (void)natsConnection_Drain(nc_.get());
    // Ends the connection but not Run, which takes Shutdown; the handle itself is freed in the
    // destructor.
    natsConnection_Close(nc_.get());
}

Result<JsCtxPtr> NatsBus::JetStream() {
    jsCtx* raw = nullptr;
    const natsStatus s = natsConnection_JetStream(&raw, nc_.get(), nullptr);
    if (s != NATS_OK) return Fail(FromNats(s));
    return JsCtxPtr(raw);
}

}  // namespace wren::comm
