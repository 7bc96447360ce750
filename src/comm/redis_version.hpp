#pragma once
// A version number kept in Redis under one key, read and advanced from the fibers of the
// I/O threads without blocking them: each thread keeps one non-blocking connection whose
// socket readiness suspends the calling fiber, within a bound of a few milliseconds.
//
// Why a value within its lease may be used without asking (the argument the answer cache
// and the README rely on; it is written here only). Two time rules, each on its own copy's
// steady clock:
//   1. A value read is current until the moment its GET was sent, plus the lease.
//   2. An advance returns (and its write answers) no earlier than its INCR's reply, plus
//      the lease.
// Take an advance A that returned before a read R began, and any value V that R uses as
// current, read by a GET sent at s. By rule 1 R began before s + lease; A returned before R
// began, and by rule 2 A's reply came at least a lease before that, so before s: A's INCR
// was executed before the GET was sent, and V counts A. Counting the lease from the GET's
// reply instead would break this whenever that reply is slower than another copy's advance.
// The two clocks need not agree, only both run at the steady rate. So most reads need no
// round trip at all. The reads of a thread whose lease has run out in one turn of its
// event loop share one GET, sent at the end of that turn (after every read it answers
// began) and pipelined behind the ones still on their way.
//
// The key is never made by INCR (which would count again from 1 after a restart of a
// server without persistence, repeating old values): a missing key is set to a random
// value first. Outside a fiber reads fail and advances block, on the given client.
//
// Advances have a connection of their own with a longer bound and no pause after a
// failure: the write waits for its advance, so that a passing delay cannot let another
// copy answer from before it.
//
// An advance that Redis refuses (a full server: maxmemory with noeviction refuses INCR and
// SET but still answers GET and DEL) deletes the key instead, and counts as recorded: it
// waits out the lease after the DEL's reply like any advance. From then on a GET finds no
// version, the SET NX that would make one is refused too, and so every read goes to the
// database until a version can be stored again. Replies are checked for their type: only
// an integer from INCR and a bulk string of digits from GET are versions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comm/redis_client.hpp"
#include "util/error.hpp"

namespace wren::fiber {
class Fiber;
}

namespace wren::comm {

class RedisVersion {
public:
    struct Options {
        std::chrono::microseconds bound{5000};         // one round trip of a read, connecting included
        std::chrono::milliseconds advanceBound{1000};  // one of an advance: a write waits longer
        // After a connection that cannot be made, or three failed calls in a row, reads wait
        // this long before the next connection.
        std::chrono::milliseconds retryAfter{1000};
        // How long a value read stays current, and so how long every advance waits after
        // its reply: a write's added latency, against one read command per lease and thread.
        std::chrono::microseconds lease{10000};
        // The clock leases are measured on, and how an advance waits until its lease is out
        // (the calling fiber sleeps; outside fibers, the thread): the steady clock unless a
        // test sets its own. The I/O bounds are timed on the steady clock either way.
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::steady_clock::time_point)> waitUntil;
    };
    // `client` gives the address and credentials, and serves callers outside fibers.
    RedisVersion(std::shared_ptr<RedisClient> client, std::string key, Options opts);
    ~RedisVersion();
    RedisVersion(const RedisVersion&) = delete;
    RedisVersion& operator=(const RedisVersion&) = delete;

    // A value that includes every advance returned before this call began.
    Result<std::string> Read();

    // The value this thread took last, with no round trip, and whether its lease still holds
    // (then it is what Read would give); none before the thread's first, or outside a fiber.
    // Even once its lease has run out, the value includes every advance that reached the
    // server before it was taken: a sound label for what a database read begun later finds.
    struct Taken {
        std::string value;
        bool current = false;
    };
    std::optional<Taken> Last();
    // Advances the value once everything before this call is done; gives the new value,
    // once no read anywhere can be given a value from before it. An advance that fails is
    // sent again with this thread's next command.
    Result<std::string> Advance();

    // Counts the times Redis could not be reached (a connection that could not be made or
    // failed at once) or an advance failed: then a write may have gone unrecorded.
    uint64_t Outages() const { return shared_->outages.load(std::memory_order_relaxed); }

    // Whether Redis refuses to store the version now (most often: it is full): until it takes
    // one again the version is kept missing and every read goes to the database.
    bool Refused() const { return shared_->refused.load(std::memory_order_relaxed); }

    // Commands sent (ones sent together count one), for the metrics.
    uint64_t RoundTrips() const { return shared_->roundTrips.load(std::memory_order_relaxed); }

    struct ThreadConnections;  // the connections and the waiting callers of one I/O thread
    struct AdvanceQueue;       // the advances of one I/O thread, on their own connection
    struct ReadPipe;
    // What the threads' connections use; theirs to keep while a command is on its way.
    struct Shared {
        std::string key;
        Options opts;
        RedisOptions client;
        std::string host;  // resolved once, at construction: no name lookup on an I/O thread
        int port = 0;
        std::atomic<bool> pendingAdvance{false};
        // Redis refused to store the version (an advance, or the making of a missing one):
        // it is kept missing meanwhile, so every read goes to the database.
        std::atomic<bool> refused{false};
        void Refused();
        void Stored();
        std::atomic<uint64_t> roundTrips{0};
        std::atomic<uint64_t> outages{0};
    };

private:
    // How an advance ended: recorded when it reached the server, moving the version on or
    // (refused) removing it.
    struct Trip {
        Result<std::string> value;
        bool recorded = false;
    };
    ThreadConnections& connections(fiber::Fiber& caller);
    Trip advanceBlocking();
    void waitOutLease(std::chrono::steady_clock::time_point repliedAt) const;
    Trip advanceTrip(ThreadConnections& conns, AdvanceQueue& queue, fiber::Fiber& caller);

    std::shared_ptr<RedisClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace wren::comm
