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
    // Settling a stream message: done, deliver again, never deliver again.
    Status Ack() const { return settled(natsMsg_Ack(m_, nullptr)); }
    Status Nak() const { return settled(natsMsg_Nak(m_, nullptr)); }
    Status Term() const { return settled(natsMsg_Term(m_, nullptr)); }
    // Headers and the rest through the client.
    natsMsg* get() const { return m_; }

private:
    static std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }
    static Status settled(natsStatus s) { return s == NATS_OK ? Status{} : Fail(FromNats(s)); }
    natsMsg* m_;
};

// Publishes `body` to the message's reply subject; fails when it has none.
Status Respond(natsConnection* nc, const NatsMsg& msg, std::string_view body);

// The stream termination acknowledgement, sent by hand: for a plain request it is the
// bare "+TERM" on the requester's reply subject; a message without one gets nothing.
void Terminate(natsConnection* nc, const NatsMsg& msg);

}  // namespace wren::comm
