/*
 * Stores the connected bus in an atomic pointer once its replica count is set, so NatsCenter()
 * hands out a configured one; a failed attempt leaves the stored pointer unchanged.
 */
#include "bus/nats.hpp"

#include <atomic>

#include "comm/nats.hpp"

namespace wren::bus {
namespace {
std::atomic<std::shared_ptr<comm::NatsBus>> gNatsCenter;
}  // namespace

Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& conf) {
    auto bus = comm::NewNatsBus2(conf.Nats.Url, conf.Nats.MaxReconnect, conf.Nats.ReconnDelaySecond, {}, {});
    if (!bus) return bus;
    (*bus)->SetStreamReplicas(conf.Nats.StreamReplicas);
    gNatsCenter.store(*bus);
    return bus;
}

std::shared_ptr<comm::NatsBus> NatsCenter() { return gNatsCenter.load(); }

}  // namespace wren::bus
