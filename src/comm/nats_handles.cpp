#include "comm/nats_handles.hpp"

#include <string>

#include "util/redact.hpp"

namespace wren::comm {

bool Unanswered(const Error& e) {
    switch (e.code) {
        case NATS_TIMEOUT:
        case NATS_NO_RESPONDERS:
        case NATS_CONNECTION_CLOSED:
        case NATS_CONNECTION_DISCONNECTED:
        case NATS_NO_SERVER: return true;
        default: return false;
    }
}

Error FromNats(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    // The thread's last error can say more than the status; drop its "(file.c:123): " tag.
    if (last == s && detail != nullptr && *detail != '\0') {
        std::string_view d = detail;
        if (d.starts_with('(')) {
            if (auto tag = d.find("): "); tag != std::string_view::npos) d.remove_prefix(tag + 3);
        }
        if (!d.empty()) text = d;
    }
    return Error(redact::Scrub(text), static_cast<int>(s));
}

}  // namespace wren::comm
