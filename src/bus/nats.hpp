#pragma once
// The service's bus: built from the configuration, connected, reachable as NatsCenter().
#include <memory>

#include "conf/app.hpp"
#include "util/error.hpp"

namespace wren::comm {
class NatsBus;
}

namespace wren::bus {

// Connects with Nats.Url, Nats.MaxReconnect and Nats.ReconnDelaySecond, with no stream
// watchers and no replyers. The error is the first connection's failure.
Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& conf);

// The bus made by NewNatsBus; null before.
std::shared_ptr<comm::NatsBus> NatsCenter();

}  // namespace wren::bus
