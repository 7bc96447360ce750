#pragma once
// Termination by SIGINT or SIGTERM: from the first watch on, the process takes these
// signals itself; at the first one it runs every registered action, waits one second
// and ends with exit status 1. Before any watch the default disposition stands, so an
// interrupt during start-up ends the process at once.
#include <functional>

namespace wren::comm {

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
