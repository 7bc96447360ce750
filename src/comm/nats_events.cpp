#include "comm/nats_events.hpp"

#include "comm/nats.hpp"
#include "comm/nats_handles.hpp"

namespace wren::comm {

void EventPublisher::CtxDeleter::operator()(jsCtx* j) const { jsCtx_Destroy(j); }
void Delivery::MsgDeleter::operator()(natsMsg* m) const { natsMsg_Destroy(m); }
void EventConsumer::SubDeleter::operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

Result<std::unique_ptr<jsCtx, EventPublisher::CtxDeleter>> jetStream(NatsBus& bus) {
    auto js = bus.JetStream();
    if (!js) return Fail(std::move(js.error()));
    return std::unique_ptr<jsCtx, EventPublisher::CtxDeleter>(js->release());
}

Error jsError(natsStatus s, jsErrCode code) {
    Error e = FromNats(s);
    if (code != 0) return Error(e.Text() + " (JetStream error " + std::to_string(static_cast<int>(code)) + ")");
    return e;
}

}  // namespace

Status EnsureEventStream(NatsBus& bus, const EventStreamConfig& stream) {
    auto js = jetStream(bus);
    if (!js) return Fail(std::move(js.error()));
    jsStreamInfo* raw = nullptr;
    if (js_GetStreamInfo(&raw, js->get(), stream.Name.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {stream.Subjects.c_str()};
    cfg.Name = stream.Name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = std::max<int64_t>(stream.Replicas, 1);
    cfg.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.DuplicateWindow).count();
    cfg.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.MaxAge).count();
    jsErrCode code = static_cast<jsErrCode>(0);
    raw = nullptr;
    const natsStatus s = js_AddStream(&raw, js->get(), &cfg, nullptr, &code);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    const Error added = jsError(s, code);
    // Another copy may have added it meanwhile.
    raw = nullptr;
    if (js_GetStreamInfo(&raw, js->get(), stream.Name.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return {};
    }
    return Fail(added);
}

Result<EventPublisher> EventPublisher::Make(NatsBus& bus) {
    auto js = jetStream(bus);
    if (!js) return Fail(std::move(js.error()));
    EventPublisher p;
    p.js_ = std::move(*js);
    return p;
}

Status EventPublisher::Publish(const std::string& subject, std::string_view body, const std::string& msgId,
                               std::chrono::milliseconds wait) {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MsgId = msgId.c_str();
    o.MaxWait = wait.count();
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_Publish(&ack, js_.get(), subject.c_str(), body.data(), static_cast<int>(body.size()), &o,
                                    &code);
    if (ack) jsPubAck_Destroy(ack);
    if (s != NATS_OK) return Fail(jsError(s, code));
    return {};
}

std::string_view Delivery::Subject() const { return natsMsg_GetSubject(msg_.get()); }

std::string_view Delivery::Data() const {
    return {natsMsg_GetData(msg_.get()), static_cast<size_t>(natsMsg_GetDataLength(msg_.get()))};
}

std::string Delivery::Header(const char* name) const {
    const char* v = nullptr;
    if (natsMsgHeader_Get(msg_.get(), name, &v) != NATS_OK || !v) return {};
    return v;
}

uint64_t Delivery::StreamSequence() const {
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, msg_.get()) != NATS_OK) return 0;
    const JsMetaPtr meta(raw);
    return meta->Sequence.Stream;
}

uint64_t Delivery::Delivered() const {
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, msg_.get()) != NATS_OK) return 0;
    const JsMetaPtr meta(raw);
    return meta->NumDelivered;
}

int64_t Delivery::PublishedUnixNanos() const {
    jsMsgMetaData* raw = nullptr;
    if (natsMsg_GetMetaData(&raw, msg_.get()) != NATS_OK) return 0;
    const JsMetaPtr meta(raw);
    return meta->Timestamp;
}

Status Delivery::Ack() const {
    if (const natsStatus s = natsMsg_Ack(msg_.get(), nullptr); s != NATS_OK) return Fail(FromNats(s));
    return {};
}

Status Delivery::Nak(std::chrono::milliseconds delay) const {
    if (const natsStatus s = natsMsg_NakWithDelay(msg_.get(), delay.count(), nullptr); s != NATS_OK)
        return Fail(FromNats(s));
    return {};
}

Status Delivery::Term() const {
    if (const natsStatus s = natsMsg_Term(msg_.get(), nullptr); s != NATS_OK) return Fail(FromNats(s));
    return {};
}

Result<EventConsumer> EventConsumer::Bind(NatsBus& bus, const Options& o) {
    auto js = jetStream(bus);
    if (!js) return Fail(std::move(js.error()));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = o.Stream.c_str();
    so.Config.AckWait = o.AckWait.count() * kNanosPerMilli;
    so.Config.AckPolicy = js_AckExplicit;
    if (o.NewOnly) so.Config.DeliverPolicy = js_DeliverNew;
    if (o.MaxAckPending > 0) so.Config.MaxAckPending = o.MaxAckPending;
    natsSubscription* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_PullSubscribe(&raw, js->get(), o.FilterSubject.c_str(), o.Durable.c_str(), nullptr, &so,
                                          &code);
    if (s != NATS_OK) return Fail(jsError(s, code));
    EventConsumer c;
    c.js_ = std::move(*js);
    c.sub_.reset(raw);
    return c;
}

Result<std::vector<Delivery>> EventConsumer::Fetch(int n, std::chrono::milliseconds wait) {
    NatsMsgBatch batch;
    const natsStatus s = natsSubscription_Fetch(&batch.list, sub_.get(), n, wait.count(), nullptr);
    std::vector<Delivery> out;
    if (s == NATS_TIMEOUT) return out;
    if (s != NATS_OK) return Fail(FromNats(s));
    out.reserve(static_cast<size_t>(batch.list.Count));
    for (int i = 0; i < batch.list.Count; ++i) {
        out.emplace_back(batch.list.Msgs[i]);
        batch.list.Msgs[i] = nullptr;  // owned by the delivery now
    }
    return out;
}

Result<std::vector<StoredEvent>> ReadStoredEvents(NatsBus& bus, const std::string& stream, uint64_t from,
                                                  size_t limit) {
    auto js = jetStream(bus);
    if (!js) return Fail(std::move(js.error()));
    jsStreamInfo* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (const natsStatus s = js_GetStreamInfo(&raw, js->get(), stream.c_str(), nullptr, &code); s != NATS_OK)
        return Fail(jsError(s, code));
    const JsStreamInfoPtr info(raw);
    std::vector<StoredEvent> out;
    for (uint64_t seq = std::max(from, info->State.FirstSeq); seq <= info->State.LastSeq && out.size() < limit; ++seq) {
        natsMsg* m = nullptr;
        if (js_GetMsg(&m, js->get(), stream.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;  // deleted
        const NatsMsgPtr msg(m);
        out.push_back({seq, natsMsg_GetSubject(m),
                       std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)))});
    }
    return out;
}

Status DeleteStoredEvent(NatsBus& bus, const std::string& stream, uint64_t sequence) {
    auto js = jetStream(bus);
    if (!js) return Fail(std::move(js.error()));
    jsErrCode code = static_cast<jsErrCode>(0);
    if (const natsStatus s = js_DeleteMsg(js->get(), stream.c_str(), sequence, nullptr, &code); s != NATS_OK)
        return Fail(jsError(s, code));
    return {};
}

}  // namespace wren::comm
