#pragma once
// The client's message as callbacks see it; valid for the length of the callback.
#include <string_view>

#include "comm/nats_handles.hpp"

namespace wren::comm {

class NatsMsg {
public:
    explicit NatsMsg(natsMsg* m) : m_(m) {}
    std::string_view Subject() const { return text(natsMsg_GetSubject(m_)); }
    std::string_view Reply() const { return text(natsMsg_GetReply(m_)); }
    std::string_view Data() const {
        const char* d = natsMsg_GetData(m_);
        return d ? std::string_view(d, static_cast<size_t>(natsMsg_GetDataLength(m_))) : std::string_view();
    }
    // Headers and the rest through the client.
    natsMsg* get() const { return m_; }

private:
    static std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }
    natsMsg* m_;
};

}  // namespace wren::comm
