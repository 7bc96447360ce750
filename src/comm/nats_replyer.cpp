/*
 * Answers one bus request for a replyer. HandleReplyerMsg runs handle under a guard; handle
 * decodes the payload when the replyer has an Entity, calls one of its two callbacks and publishes
 * the outcome to the message's reply subject. Bare values go out through reply, enveloped ones
 * through reply2, and both end in Respond. A payload that cannot be decoded never reaches a
 * callback.
 */
#include "comm/nats_replyer.hpp"

#include "comm/nats_callbacks.hpp"
#include "comm/nats_response.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"

namespace wren::comm {

Status Respond(natsConnection* nc, const NatsMsg& msg, std::string_view body) {
    if (msg.Reply().empty()) return Fail("message has no reply subject");
    const std::string reply(msg.Reply());
    // NATS_OK means that the client has accepted the message for sending, not that the requester
    // has received it.
    const natsStatus s = natsConnection_Publish(nc, reply.c_str(), body.data(), static_cast<int>(body.size()));
    if (s != NATS_OK) return Fail(FromNats(s));
    return {};
}

// "+TERM" is the JetStream acknowledgement that stops redelivery; a plain requester gets these
// bytes as its reply body.
void Terminate(natsConnection* nc, const NatsMsg& msg) {
    if (!msg.Reply().empty()) (void)Respond(nc, msg, "+TERM");
}

Result<std::unique_ptr<Receiver>> DecodeReceiver(const CreateEnity& entity, std::string_view payload) {
    std::unique_ptr<Receiver> rc = entity ? entity() : nullptr;
    if (!rc) return Fail("no receiver to decode into");
    if (auto st = rc->Decode(payload); !st) return Fail(st.error());
    return rc;
}

namespace {

std::string valueText(const std::optional<JsonValue>& v) { return v ? v->Text() : std::string(kNilMarker); }

void reply(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg, const JsonValue& v) {
    std::string body;
    // A value that cannot be encoded is still answered, with an empty body, so the requester does
    // not wait out its time-out.
    if (v.Encoded()) body = *v.Encoded();
    else console::Println("error reply for", r.Subject, v.Encoded().error());
    if (!Respond(nc, msg, body)) console::Println("error reply for", r.Subject, v.Text());
}

void reply2(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg, const ReplyValue& v) {
    if (!v) console::Println("error reply2 for", r.Subject, v.error());
    const std::string body = *EncodeJson(EnvelopeOf(v));
    if (!Respond(nc, msg, body))
        console::Println("error reply2 for", r.Subject, v ? valueText(*v) : std::string(kNilMarker));
}

void handle(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg) {
    console::Println("replay for ", r.Subject);
    std::unique_ptr<Receiver> rc;
    if (r.Entity) {
        auto decoded = DecodeReceiver(r.Entity, msg.Data());
        if (!decoded) {
            Terminate(nc, msg);
            console::Println("rplyer work msg err", decoded.error());
            return;
        }
        rc = std::move(*decoded);
    }
    // Without an Entity rc is null, and the callback has to read the raw message.
    if (r.Cb) {
        if (auto v = r.Cb(msg, rc.get())) reply(nc, r, msg, *v);
    } else if (r.Cb2) {
        reply2(nc, r, msg, r.Cb2(msg, rc.get()));
    }
}

}  // namespace

void HandleReplyerMsg(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg) {
    // A fault in a callback ends this request only; the requester times out.
    GuardCallback([&] { handle(nc, r, msg); });
}

}  // namespace wren::comm
