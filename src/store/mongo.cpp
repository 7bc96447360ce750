#include "store/mongo.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "fiber/fiber.hpp"
#include "fiber/wait.hpp"
#include "store/async_stream.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::mongo {
namespace {

// Called by the driver's C code: nothing may leave it.
void logHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) noexcept {
    if (level >= MONGOC_LOG_LEVEL_INFO) return;  // info, debug and trace are noise for us
    // A destroyed client says goodbye with endSessions; a server without it (FerretDB) is no news.
    if (std::strstr(message, "\"endSessions\"") != nullptr) return;
    console::Println(mongoc_log_level_str(level), domain, redact::Scrub(message));
}
}  // namespace

void Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(logHandler, nullptr);
        mongoc_init();
    });
}

// The driver quotes parts of its URL in its texts: registered secrets are masked here.
namespace {
thread_local uint64_t tUnreachable = 0;

// The server's codes that the driver retries, plus the time limit: the database, not the
// request, was at fault.
bool unreachable(const bson_error_t& e) {
    if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) return true;
    if (e.domain != MONGOC_ERROR_SERVER && e.domain != MONGOC_ERROR_WRITE_CONCERN) return false;
    switch (e.code) {
        case 6:
        case 7:
        case 89:
        case 91:
        case 189:
        case 262:
        case 9001:
        case 10107:
        case 11600:
        case 11602:
        case 13435:
        case 13436:
        case 63:
        case 150:
        case 13388:
        case 50: return true;
        default: return false;
    }
}
}  // namespace

Error FromBson(const bson_error_t& e) {
    if (unreachable(e)) ++tUnreachable;
    return Error(redact::Scrub(e.message), static_cast<int>(e.code));
}

uint64_t UnreachableCalls() { return tUnreachable; }

void BsonDeleter::operator()(bson_t* b) const { bson_destroy(b); }

namespace {
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// An option as the URL gives it; none when absent. (The driver's own getter gives its
// fallback for a zero, which for maxIdleTimeMS means "never".)
std::optional<int32_t> givenOption(const mongoc_uri_t* uri, const char* name) {
    const bson_t* opts = mongoc_uri_get_options(uri);
    bson_iter_t it;
    if (opts && bson_iter_init_find_case(&it, opts, name) && BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
    return std::nullopt;
}

// The driver's socket time-out when the URL gives zero.
constexpr int32_t kDriverSocketTimeoutMs = 300000;
}  // namespace

ClientLimits LimitsOf(const mongoc_uri_t* uri) {
    const auto pool = givenOption(uri, MONGOC_URI_MAXPOOLSIZE);
    const auto idle = givenOption(uri, MONGOC_URI_MAXIDLETIMEMS);
    const auto socket = givenOption(uri, MONGOC_URI_SOCKETTIMEOUTMS);
    return ClientLimits{
        .maxClients = pool && *pool > 0 ? *pool : kDefaultMaxClients,
        .maxIdleMs = idle ? std::max<int32_t>(0, *idle) : kDefaultMaxIdleMs,
        .callTimeoutMs = !socket       ? kDefaultCallTimeoutMs
                         : *socket > 0 ? *socket
                                       : kDriverSocketTimeoutMs,
    };
}

void SetCallDeadline(mongoc_uri_t* uri) {
    if (!givenOption(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kDefaultCallTimeoutMs);
    }
}

class ThreadClients;

// A thread's clients beyond the most it had in use at once over the last one to two of
// these are spare: one may close to give its place to a thread that waits with clients
// of its own in use. A client merely idle between requests is not spare (its thread
// needs it at its next peak, and moving it would cost a connect each time).
constexpr auto kPeakWindow = std::chrono::seconds(1);
// A thread that took no client for this long (its clients went elsewhere) has only spare
// ones; a shorter pause (between two runs of a client, say) keeps them.
constexpr auto kQuietAfter = std::chrono::seconds(10);

// The places for clients of one URL, shared by its I/O threads: how many clients exist,
// and which threads wait for a place (one entry per waiting fiber, longest first).
//
// A thread that has clients in use waits for them to come back rather than for a place:
// otherwise every client given back anywhere would close for a waiting thread, which
// connects anew, and under a load above the bound that turns into a connect per request.
// Places move between threads only to a thread that holds no client at all (from a
// thread that keeps another, when there is one), and from clients that are spare.
class ClientBudget : public std::enable_shared_from_this<ClientBudget> {
public:
    explicit ClientBudget(int32_t max) : max_(max) {}

    // A place for a new client of `lane`, when `mayTake` and one is free; else the lane
    // waits for one (and a spare client of another thread is asked to close; any idle
    // one when the lane starves).
    bool TakeOrWant(ThreadClients& lane, bool mayTake);
    // One waiting fiber of `lane` left without a place from here.
    void Unwant(const ThreadClients& lane);
    // A client ended: its place goes to a starving thread, else to the one waiting
    // longest, else it is free.
    void Give();
    // A thread starves (waits, holding no client): a client given back elsewhere should
    // close, if its thread keeps another (`held` with it) or no thread holds two.
    bool ShouldYield(int held);
    // The lane's starving changed (an exchange on its flag said so).
    void Starving(bool now) { starving_.fetch_add(now ? 1 : -1, std::memory_order_relaxed); }

    void Join(ThreadClients* lane) {
        const std::lock_guard lock(mu_);
        members_.push_back(lane);
    }
    void Leave(ThreadClients* lane) {
        const std::lock_guard lock(mu_);
        std::erase(members_, lane);
        std::erase(queue_, lane);
    }

private:
    // Runs `what` on the lane's own thread (`io`, read while the lane was registered), with
    // the lane if it is still there then.
    template <class What>
    void postTo(ThreadClients* lane, net::io_context& io, What what);

    std::mutex mu_;
    const int32_t max_;
    int32_t total_ = 0;
    std::deque<ThreadClients*> queue_;
    // Starving lanes that no place is on its way to yet, read without mu_.
    std::atomic<int> starving_{0};
    std::vector<ThreadClients*> members_;
    size_t nextShed_ = 0;
};

// One I/O thread's clients of one URL, kept by the thread's fiber scheduler.
class ThreadClients : public fiber::Local {
public:
    ThreadClients(std::shared_ptr<const ClientLanes> lanes, fiber::Scheduler& home)
        : lanes_(std::move(lanes)), budget_(lanes_->Budget()), home_(home), sweep_(home.Io()) {
        budget_.Join(this);
    }

    ~ThreadClients() override {
        budget_.Leave(this);
        fed();
        alive_.reset();
        // Outside any fiber now: the goodbye of each client is best effort.
        for (auto& i : free_) {
            i.client.reset();
            budget_.Give();
        }
    }

    net::io_context& Io() const { return home_.Io(); }
    int IdleCount() const { return idle_.load(std::memory_order_relaxed); }
    // Clients of this thread, in use or free.
    int Held() const { return held_.load(std::memory_order_relaxed); }
    // A fiber waits here while the thread holds no client (and no place is on its way):
    // only a place from elsewhere can serve it. Cleared by whoever sends one.
    bool Fed() {
        if (!starving_.exchange(false, std::memory_order_relaxed)) return false;
        budget_.Starving(false);
        return true;
    }
    // Whether a client of this thread seems spare (read on any thread; ShedOne decides):
    // more held than its recent peak, or idle ones on a quiet thread.
    bool SeemsSpare(Clock::time_point now) const {
        if (IdleCount() == 0) return false;
        return spare_.load(std::memory_order_relaxed) > 0 ||
               lastTaken_.load(std::memory_order_relaxed) <= (now - kQuietAfter).time_since_epoch().count();
    }

    // In a fiber of this thread. Null, with `why`, when no client came within the deadline
    // (or the thread stops, or a client cannot be made).
    mongoc_client_t* Pop(fiber::Fiber& f, Clock::time_point deadline, std::string& why) {
        if (waiting_.empty() && !free_.empty()) {
            mongoc_client_t* c = free_.back().client.release();
            free_.pop_back();
            freed();
            taken();
            return c;
        }
        // Fibers already waiting come first.
        if (budget_.TakeOrWant(*this, waiting_.empty())) return make(why);

        Waiter w{.wait = fiber::Wait(f)};
        waiting_.push_back(&w);
        if (Held() == 0 && !starving_.exchange(true, std::memory_order_relaxed)) budget_.Starving(true);
        const fiber::Wait::End end = w.wait.Until([&w] { return w.client || w.granted; }, deadline);
        if (w.client) {
            budget_.Unwant(*this);  // served here, not from the budget
            return w.client;
        }
        if (w.granted) return make(why);
        std::erase(waiting_, &w);
        budget_.Unwant(*this);
        if (waiting_.empty()) fed();
        why = end != fiber::Wait::End::Stopped
                  ? fmt::format("no database client free within {} ms", lanes_->Limits().callTimeoutMs)
                  : "no database client: stopping";
        return nullptr;
    }

    // In a fiber of this thread.
    void Push(mongoc_client_t* c) {
        if (!waiting_.empty()) {
            Waiter* w = waiting_.front();
            waiting_.pop_front();
            w->client = c;
            w->wait.Wake();
            return;
        }
        if (budget_.ShouldYield(Held())) {
            // A thread without any client waits for a place: this client's goes to it.
            std::vector<ClientPtr> one;
            one.emplace_back(c);
            retire(std::move(one));
            return;
        }
        free_.push_back(Unused{ClientPtr(c), Clock::now()});
        freed();
        armSweep();
    }

    // A place from the budget, on this thread's own stack: to the first waiting fiber.
    void Granted() {
        if (waiting_.empty()) {
            budget_.Give();  // its fiber gave up meanwhile: the next thread's turn
            return;
        }
        Waiter* w = waiting_.front();
        waiting_.pop_front();
        w->granted = true;
        w->wait.Wake();
    }

    // Another thread waits for a place: the client idle longest closes, if it is spare or
    // `any` idle one may go (for a starving thread; else a place comes another way).
    void ShedOne(bool any) {
        const auto now = Clock::now();
        const bool quiet = lastTaken_.load(std::memory_order_relaxed) <= (now - kQuietAfter).time_since_epoch().count();
        if (free_.empty() || (!any && !quiet && spare(now) <= 0)) return;
        std::vector<ClientPtr> one;
        one.push_back(std::move(free_.front().client));
        free_.erase(free_.begin());
        freed();
        retire(std::move(one));
    }

private:
    struct Unused {
        ClientPtr client;
        Clock::time_point since;
    };
    // A fiber waiting for a client: handed one from this thread, or a place to make one.
    // It leaves waiting_ before its frame does (handed, granted, or erased on giving up).
    struct Waiter {
        fiber::Wait wait;
        mongoc_client_t* client = nullptr;
        bool granted = false;
    };

    // The free list changed: what other threads read of it.
    void freed() { idle_.store(static_cast<int>(free_.size()), std::memory_order_relaxed); }

    int inUse() const { return Held() - static_cast<int>(free_.size()); }
    void fed() { Fed(); }
    // Starts a new window when the current one is over. A pause counts as no window: the
    // peak before it still holds after it.
    void roll(Clock::time_point now) {
        if (now - windowStart_ < kPeakWindow) return;
        peak_[1] = peak_[0];
        peak_[0] = inUse();
        windowStart_ = now;
    }
    int spare(Clock::time_point now) {
        roll(now);
        return Held() - std::max(peak_[0], peak_[1]);
    }
    // A client was taken into use (or made): the peak, and what other threads read of it.
    void taken() {
        const auto now = Clock::now();
        roll(now);
        peak_[0] = std::max(peak_[0], inUse());
        spare_.store(spare(now), std::memory_order_relaxed);
        lastTaken_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }

    // With a place taken already.
    mongoc_client_t* make(std::string& why) {
        bson_error_t err;
        mongoc_client_t* c = mongoc_client_new_from_uri_with_error(lanes_->Uri(), &err);
        if (!c) {
            budget_.Give();
            why = redact::Scrub(err.message);
            return nullptr;
        }
        held_.fetch_add(1, std::memory_order_relaxed);
        taken();
        mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
        mongoc_client_set_stream_initiator(c, InitiateAsyncStream, nullptr);
        return c;
    }

    // Destroys the clients in a fiber (their goodbye suspends it instead of blocking the
    // thread), then frees their places.
    void retire(std::vector<ClientPtr> clients) {
        held_.fetch_sub(static_cast<int>(clients.size()), std::memory_order_relaxed);
        spare_.store(spare(Clock::now()), std::memory_order_relaxed);
        auto end = [this](std::vector<ClientPtr>& cs) {
            for (auto& c : cs) {
                c.reset();
                budget_.Give();
            }
        };
        if (fiber::Fiber::Current()) {
            end(clients);
            return;
        }
        home_.Spawn([end, cs = std::move(clients)]() mutable { end(cs); });
    }

    // Closes the clients idle longer than maxIdleTimeMS, when the oldest one's time comes.
    void armSweep() {
        const int32_t idleMs = lanes_->Limits().maxIdleMs;
        if (sweeping_ || free_.empty() || idleMs == 0) return;
        sweeping_ = true;
        sweep_.expires_at(free_.front().since + std::chrono::milliseconds(idleMs));
        sweep_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            sweeping_ = false;
            const auto due = Clock::now() - std::chrono::milliseconds(lanes_->Limits().maxIdleMs);
            std::vector<ClientPtr> old;
            auto it = free_.begin();
            for (; it != free_.end() && it->since <= due; ++it) old.push_back(std::move(it->client));
            free_.erase(free_.begin(), it);
            freed();
            if (!old.empty()) retire(std::move(old));
            armSweep();
        });
    }

    std::shared_ptr<const ClientLanes> lanes_;
    ClientBudget& budget_;  // owned by lanes_
    fiber::Scheduler& home_;
    std::vector<Unused> free_;  // most recently used last: its socket is warm
    std::atomic<int> idle_{0};  // free_.size(), read by the budget on other threads
    std::atomic<int> held_{0};  // clients made and not retired, in use or free
    std::atomic<bool> starving_{false};
    int peak_[2] = {0, 0};  // the most in use at once in the current window and the one before
    Clock::time_point windowStart_{};
    std::atomic<int> spare_{0};            // spare(), as of the last change, read on other threads
    std::atomic<Clock::rep> lastTaken_{};  // when a client was last taken into use
    std::deque<Waiter*> waiting_;
    net::steady_timer sweep_;
    bool sweeping_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the sweep's late handler
};

template <class What>
void ClientBudget::postTo(ThreadClients* lane, net::io_context& io, What what) {
    // The lane is destroyed only on its own thread (or after it stopped), so finding it
    // registered there means it is alive for the call.
    net::post(io, [self = shared_from_this(), lane, what = std::move(what)]() mutable {
        bool there;
        {
            const std::lock_guard lock(self->mu_);
            there = std::find(self->members_.begin(), self->members_.end(), lane) != self->members_.end();
        }
        what(self, there ? lane : nullptr);
    });
}

bool ClientBudget::TakeOrWant(ThreadClients& lane, bool mayTake) {
    ThreadClients* shed = nullptr;
    net::io_context* io = nullptr;
    // A lane without clients takes any idle one; others only a spare one.
    const bool starves = lane.Held() == 0;
    const auto now = Clock::now();
    {
        const std::lock_guard lock(mu_);
        if (mayTake && total_ < max_) {
            ++total_;
            return true;
        }
        queue_.push_back(&lane);
        if (total_ >= max_) {
            for (size_t i = 0; i < members_.size() && !shed; ++i) {
                ThreadClients* m = members_[(nextShed_ + i) % members_.size()];
                if (m != &lane && (starves ? m->IdleCount() > 0 : m->SeemsSpare(now))) shed = m;
            }
            if (shed) io = &shed->Io();
            ++nextShed_;
        }
    }
    if (shed)
        postTo(shed, *io, [starves](const std::shared_ptr<ClientBudget>&, ThreadClients* l) {
            if (l) l->ShedOne(starves);
        });
    return false;
}

void ClientBudget::Unwant(const ThreadClients& lane) {
    const std::lock_guard lock(mu_);
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (*it == &lane) {
            queue_.erase(std::next(it).base());
            break;
        }
    }
}

bool ClientBudget::ShouldYield(int held) {
    if (starving_.load(std::memory_order_relaxed) <= 0) return false;
    if (held > 1) return true;
    const std::lock_guard lock(mu_);
    return std::none_of(members_.begin(), members_.end(), [](const ThreadClients* m) { return m->Held() > 1; });
}

void ClientBudget::Give() {
    ThreadClients* to = nullptr;
    net::io_context* io = nullptr;
    {
        const std::lock_guard lock(mu_);
        if (queue_.empty()) {
            --total_;
            return;
        }
        // A starving lane first; the place on its way feeds it, so no more close for it.
        auto it = std::find_if(queue_.begin(), queue_.end(), [](ThreadClients* l) { return l->Fed(); });
        if (it == queue_.end()) it = queue_.begin();
        to = *it;
        io = &to->Io();
        queue_.erase(it);
    }
    postTo(to, *io, [](const std::shared_ptr<ClientBudget>& self, ThreadClients* l) {
        if (l) l->Granted();
        else self->Give();  // the thread went: the next one's turn
    });
}

std::shared_ptr<const ClientLanes> ClientLanes::For(const mongoc_uri_t* uri) {
    if (mongoc_uri_get_tls(uri)) return nullptr;
    return std::make_shared<const ClientLanes>(UriPtr(mongoc_uri_copy(uri)));
}

ClientLanes::ClientLanes(UriPtr uri)
    : uri_(std::move(uri)), limits_(LimitsOf(uri_.get())), budget_(std::make_shared<ClientBudget>(limits_.maxClients)) {
}

ClientLanes::~ClientLanes() = default;

PooledClient::PooledClient(const Handle& h) {
    fiber::Fiber* f = h.Lanes ? fiber::Fiber::Current() : nullptr;
    if (f) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(h.Lanes->Limits().callTimeoutMs);
        auto& lane = f->Home().Get<ThreadClients>(h.Lanes.get(),
                                                  [&] { return std::make_unique<ThreadClients>(h.Lanes, f->Home()); });
        // No fall-back to the pool: its wait would block the I/O thread.
        client_ = lane.Pop(*f, deadline, why_);
        if (client_) lane_ = &lane;
        return;
    }
    pool_ = h.Client.get();
    client_ = mongoc_client_pool_pop(pool_);
}

PooledClient::~PooledClient() {
    if (!client_) return;
    if (lane_) lane_->Push(client_);
    else mongoc_client_pool_push(pool_, client_);
}

Result<Collection> Handle::GetCollection(const std::string& name) const {
    PooledClient c(*this);
    if (!c.get()) {
        ++tUnreachable;
        return Fail(Error(c.Why()));
    }
    CollectionPtr coll(mongoc_client_get_collection(c.get(), Database.c_str(), name.c_str()));
    return Collection{std::move(c), std::move(coll)};
}

}  // namespace wren::mongo
