#include "comm/nats_handles.hpp"

#include <string>

namespace wren::comm {

Error FromNats(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    // The thread's last error adds what the status alone does not say (which address failed).
    if (last == s && detail != nullptr && *detail != '\0' && text != detail) text = detail;
    return Error(std::move(text), static_cast<int>(s));
}

}  // namespace wren::comm
