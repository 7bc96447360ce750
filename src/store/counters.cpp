#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

// The driver keeps its counters in a shared-memory file named after the process, made
// when the library loads, and uses only its mapping. The name goes as soon as this process
// starts, so no way of ending (a crash, a kill, a quick exit) leaves it behind for a later
// process given the same pid, which would meet it with a warning on standard error.
// Every program that links the driver needs this, even one that never calls into the
// store (the fuzzers): the build names the symbol to the linker, so this file is always
// taken from the library.
namespace {
bool unnameCounters() {
    char name[32];
    std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
    ::shm_unlink(name);
    return true;
}
}  // namespace

extern "C" {
extern const bool wren_mongoc_counters_unnamed;
const bool wren_mongoc_counters_unnamed = unnameCounters();
}
