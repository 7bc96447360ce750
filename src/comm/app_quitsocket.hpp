#pragma once
// Package values for quitting the maker's socket services; nothing in this service reads them.
#include <map>
#include <string>

#include "comm/chan.hpp"
#include "comm/json_codec.hpp"

namespace wren::comm {

// Quit contexts by name (empty at start).
std::map<std::string, Json>& QuitCtx();
// An unbuffered channel of integers.
Rendezvous<int>& QuitChan();

}  // namespace wren::comm
