#include "comm/nats.hpp"

namespace wren::comm {

// A watcher task lives out its connection epoch; on termination it closes the
// connection. Consuming the stream itself comes with the JetStream consumer loop.
Status NatsBus::WatchStream(Ctx ctxTerm, Ctx ctxConn, NatsStreamWather*) {
    for (;;) {
        if (ctxTerm->Fired()) {
            Quit();
            return {};
        }
        if (ctxConn->WaitFor(std::chrono::milliseconds(100))) return {};
    }
}

}  // namespace wren::comm
