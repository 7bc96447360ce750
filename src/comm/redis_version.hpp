#pragma once
// A version number kept in Redis under one key, read and advanced from the fibers of the
// I/O threads without blocking them: each thread keeps one non-blocking connection whose
// socket readiness suspends the calling fiber, within a bound of a few milliseconds.
//
// Reads that arrive in one turn of the thread's event loop share one GET, sent at the end of
// that turn and pipelined behind the ones still on their way: a read is answered only by a
// command sent after it began, so it sees every advance answered before it began, and it
// never waits for a command sent before it.
//
// The key is never made by INCR (which would count again from 1 after a restart of a
// server without persistence, repeating old values): a missing key is set to a random
// value first. Outside a fiber reads fail and advances block, on the given client.
//
// Advances have a connection of their own with a longer bound and no pause after a
// failure: the write waits for its advance, so that a passing delay cannot let another
// copy answer from before it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
    };
    // `client` gives the address and credentials, and serves callers outside fibers.
    RedisVersion(std::shared_ptr<RedisClient> client, std::string key, Options opts);
    ~RedisVersion();
    RedisVersion(const RedisVersion&) = delete;
    RedisVersion& operator=(const RedisVersion&) = delete;

    // The current value, by a command sent after this call began.
    Result<std::string> Read();
    // Advances the value once everything before this call is done; gives the new value.
    // An advance that fails is sent again with this thread's next command.
    Result<std::string> Advance();

    // Counts the times Redis could not be reached (a connection that could not be made or
    // failed at once) or an advance failed: then a write may have gone unrecorded.
    uint64_t Outages() const { return shared_->outages.load(std::memory_order_relaxed); }

    // Commands sent (ones sent together count one), for the metrics.
    uint64_t RoundTrips() const { return shared_->roundTrips.load(std::memory_order_relaxed); }

    struct Thread;  // the connections and the waiting callers of one I/O thread
    struct Lane;
    struct ReadPipe;
    // What the threads' connections use; theirs to keep while a command is on its way.
    struct Shared {
        std::string key;
        Options opts;
        RedisOptions client;
        std::string host;  // resolved once, at construction: no name lookup on an I/O thread
        int port = 0;
        std::atomic<bool> pendingAdvance{false};
        std::atomic<uint64_t> roundTrips{0};
        std::atomic<uint64_t> outages{0};
    };

private:
    Thread& thread(fiber::Fiber& f);
    Result<std::string> advanceBlocking();
    Result<std::string> advanceTrip(Thread& th, Lane& t, fiber::Fiber& f);

    std::shared_ptr<RedisClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace wren::comm
