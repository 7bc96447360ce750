#pragma once
// Termination by SIGINT or SIGTERM: from the first watch on, the process takes these
// signals itself; at the first one it runs every registered action, waits the grace
// (one second unless set) and ends with exit status 1. Before any watch the default
// disposition stands, so an interrupt during start-up ends the process at once.
#include <chrono>
#include <functional>

namespace wren::comm {

// How long the process lives on after the actions, for requests in progress to finish.
void SetTerminationGrace(std::chrono::milliseconds grace);

class TerminationWatch {
public:
    explicit TerminationWatch(std::function<void()> onTerm);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    unsigned long id_;
};

}  // namespace wren::comm
