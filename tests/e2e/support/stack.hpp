#pragma once
// The local stack as the tests see it: addresses from `scripts/stack env`, and names
// unique to one test so tests can run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace wren::e2e {

inline std::string StackVar(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
inline std::string StackNats() { return StackVar("WREN_STACK_NATS"); }
inline std::string StackMongo() { return StackVar("WREN_STACK_MONGO"); }
inline std::string StackRedis() { return StackVar("WREN_STACK_REDIS"); }

// A name no other test (or earlier run) uses: prefix, process id, a counter.
inline std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace wren::e2e

// Skips the test when the stack's variables are not set (CI always sets them).
#define WREN_REQUIRE_STACK()                                                             \
    do {                                                                                 \
        if (wren::e2e::StackNats().empty() || wren::e2e::StackMongo().empty())           \
            GTEST_SKIP() << "local stack not configured: eval \"$(scripts/stack env)\""; \
    } while (0)
