#pragma once
// The CDN purge consumer: each content event purges, by key, what it changed from a shared
// cache in front of the copies (Varnish's xkey, or any endpoint that takes the same request:
// PURGE with the keys in "xkey-purge"). One durable consumer shared by every copy, on a
// thread of this copy's own; an event whose purge fails comes again after a second.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "comm/nats_events.hpp"
#include "conf/app.hpp"

namespace wren::comm {
class NatsBus;
}

namespace wren::relay {

class PurgeConsumer {
public:
    PurgeConsumer(std::shared_ptr<comm::NatsBus> bus, conf::FeedConf feed, conf::CdnConf cdn);
    ~PurgeConsumer();
    // Binds the consumer (so that every event from now on is purged) and starts the thread,
    // which binds again whenever it must.
    void Start();
    uint64_t Purged() const { return purged_.load(); }

private:
    void run();
    Result<comm::EventConsumer> bind();
    std::shared_ptr<comm::NatsBus> bus_;
    std::optional<comm::EventConsumer> first_;
    conf::FeedConf feed_;
    conf::CdnConf cdn_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> purged_{0};
    std::thread thread_;
};

}  // namespace wren::relay
