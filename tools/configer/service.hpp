#pragma once
// The configuration service's replyers: "request.configer" answers a setting's value,
// "request.configer.dev" its development value, "set.configer" takes writes.
#include <array>

#include "comm/nats_replyer.hpp"
#include "settings.hpp"

namespace wren::configer {

// The three replyers over `settings`, which must outlive them.
std::array<comm::NatsMsgReplyer, 3> NewReplyers(Settings& settings);

}  // namespace wren::configer
