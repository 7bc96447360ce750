#include "comm/nats_replyer.hpp"

#include <exception>

#include "comm/nats_response.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"

namespace wren::comm {
namespace {

Status respond(natsConnection* nc, const NatsMsg& msg, std::string_view body) {
    if (msg.Reply().empty()) return Fail("message has no reply subject");
    const std::string reply(msg.Reply());
    const natsStatus s = natsConnection_Publish(nc, reply.c_str(), body.data(), static_cast<int>(body.size()));
    if (s != NATS_OK) return Fail(FromNats(s));
    return {};
}

// The stream termination acknowledgement; for a plain request it reaches the requester.
void terminate(natsConnection* nc, const NatsMsg& msg) {
    if (!msg.Reply().empty()) (void)respond(nc, msg, "+TERM");
}

std::string valueText(const std::optional<JsonValue>& v) { return v ? v->Text() : std::string(kNilMarker); }

void reply(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg, const JsonValue& v) {
    std::string body;
    if (v.Encoded()) body = *v.Encoded();
    else console::Println("error reply for", r.Subject, v.Encoded().error());
    if (!respond(nc, msg, body)) console::Println("error reply for", r.Subject, v.Text());
}

void reply2(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg, const ReplyValue& v) {
    if (!v) console::Println("error reply2 for", r.Subject, v.error());
    const std::string body = *EncodeJson(EnvelopeOf(v));
    if (!respond(nc, msg, body)) console::Println("error reply2 for", r.Subject, v ? valueText(*v) : std::string(kNilMarker));
}

void handle(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg) {
    console::Println("replay for ", r.Subject);
    std::unique_ptr<Receiver> rc;
    if (r.Entity) {
        rc = r.Entity();
        Status st = rc ? rc->Decode(msg.Data()) : Fail("no receiver to decode into");
        if (!st) {
            terminate(nc, msg);
            console::Println("rplyer work msg err", st.error());
            return;
        }
    }
    if (r.Cb) {
        if (auto v = r.Cb(msg, rc.get())) reply(nc, r, msg, *v);
    } else if (r.Cb2) {
        reply2(nc, r, msg, r.Cb2(msg, rc.get()));
    }
}

}  // namespace

void HandleReplyerMsg(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg) {
    // A fault in a callback ends this request only; the requester times out.
    try {
        handle(nc, r, msg);
    } catch (const std::exception& e) {
        console::Println("catch error ", e.what());
    } catch (...) {
        console::Println("catch error ", "unknown fault");
    }
}

}  // namespace wren::comm
