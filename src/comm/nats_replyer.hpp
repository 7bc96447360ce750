#pragma once
// The serving side of request and reply: a replyer answers requests on one subject,
// in the queue group "<subject>.queue", so each request is answered once among all
// processes serving that subject.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comm/json_codec.hpp"
#include "comm/nats_msg.hpp"

namespace wren::comm {

// A fresh place for one request's payload.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual Status Decode(std::string_view payload) = 0;
};

template <JsonDecodable T>
class ReceiverOf final : public Receiver {
public:
    T value{};
    Status Decode(std::string_view payload) override { return DecodeJsonText(payload, value); }
};

using CreateEnity = std::function<std::unique_ptr<Receiver>()>;

// A fresh receiver from `entity` with `payload` decoded into it; without `entity` there is
// nothing to decode into, which fails.
Result<std::unique_ptr<Receiver>> DecodeReceiver(const CreateEnity& entity, std::string_view payload);
// Raw replier: a value is sent back as its bare JSON; none sends nothing.
using ReplyerHandle = std::function<std::optional<JsonValue>(const NatsMsg&, Receiver*)>;
// Enveloped replier: the value or the error goes back in a NatsResponse.
using ReplyValue = Result<std::optional<JsonValue>>;
using ReplyerHandle2 = std::function<ReplyValue(const NatsMsg&, Receiver*)>;

struct NatsMsgReplyer {
    std::string Subject;
    CreateEnity Entity;  // when set, each payload is decoded into a fresh receiver first
    bool Exported = false;
    Duration Timeout{};
    ReplyerHandle Cb;
    ReplyerHandle2 Cb2;  // used only when Cb is not set
};

// An enveloped replyer whose payload decodes into a T.
template <JsonDecodable T>
NatsMsgReplyer NewReplyer2(std::string subject, std::function<ReplyValue(const NatsMsg&, T&)> cb) {
    NatsMsgReplyer r;
    r.Subject = std::move(subject);
    r.Entity = [] { return std::make_unique<ReceiverOf<T>>(); };
    r.Cb2 = [cb = std::move(cb)](const NatsMsg& m, Receiver* rc) {
        return cb(m, static_cast<ReceiverOf<T>*>(rc)->value);
    };
    return r;
}

// The queue group of a subject.
inline std::string QueueOf(std::string_view subject) { return std::string(subject) + ".queue"; }

// Handles one request for `r` on the client's delivery task (printing as it goes).
void HandleReplyerMsg(natsConnection* nc, const NatsMsgReplyer& r, const NatsMsg& msg);

}  // namespace wren::comm
