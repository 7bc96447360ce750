/*
 * Builds each object at the first call of its function and shares it afterwards.
 */
#include "comm/app_quitsocket.hpp"

namespace wren::comm {

std::map<std::string, Json>& QuitCtx() {
    static std::map<std::string, Json> quitCtx;
    return quitCtx;
}

Rendezvous<int>& QuitChan() {
    static Rendezvous<int> quitChan;
    return quitChan;
}

}  // namespace wren::comm
