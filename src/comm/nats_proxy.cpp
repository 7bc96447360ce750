#include "comm/nats_proxy.hpp"

#include <algorithm>

#include "comm/nats.hpp"
#include "comm/text.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace wren::comm {
namespace {

constexpr std::string_view kPublicMessage = "pack.public.message";
constexpr std::string_view kPullMessage = "pack.pull.message";

Duration minutes(double m) { return Duration(static_cast<int64_t>(m * 60e9)); }

void printAddress(std::string_view op, const std::string* pack, std::string_view address, const StreamAddress& a) {
    console::Println(fmt::format("-----------------------{}-------------------------------------", op));
    if (pack) console::Println("pack:", *pack);
    console::Println("streamAndTopic:", address);
    console::Println("streamName:", a.Stream);
    console::Println("topic:", a.Topic);
}

}  // namespace

Status AppendJson(std::string& out, const Bytes& b) { return AppendJson(out, crypto::Base64StdEncode(b.data)); }

Status DecodeJson(const Json& j, Bytes& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(detail::TypeError(j, "bytes"));
    auto data = crypto::Base64StdDecode(j.get_ref<const std::string&>());
    if (!data) return Fail("illegal base64 data");
    out.data = std::move(*data);
    return {};
}

Status AppendJson(std::string& out, const PubOptList& opts) {
    Json list = Json::array();
    for (const auto& o : opts.items) {
        Json item = Json::object();
        if (o.MaxWait > 0) item["MaxWait"] = o.MaxWait;
        if (o.MsgId) item["MsgId"] = o.MsgId;
        if (o.ExpectStream) item["ExpectStream"] = o.ExpectStream;
        if (o.ExpectLastMsgId) item["ExpectLastMsgId"] = o.ExpectLastMsgId;
        if (o.ExpectLastSeq) item["ExpectLastSeq"] = o.ExpectLastSeq;
        if (o.ExpectLastSubjectSeq) item["ExpectLastSubjectSeq"] = o.ExpectLastSubjectSeq;
        if (o.ExpectNoMessage) item["ExpectNoMessage"] = true;
        list.push_back(std::move(item));
    }
    return AppendJson(out, list);
}

jsPubOptions MergePubOptions(const std::vector<jsPubOptions>& opts) {
    jsPubOptions m;
    jsPubOptions_Init(&m);
    for (const auto& o : opts) {
        if (o.MaxWait > 0) m.MaxWait = o.MaxWait;
        if (o.MsgId) m.MsgId = o.MsgId;
        if (o.ExpectStream) m.ExpectStream = o.ExpectStream;
        if (o.ExpectLastMsgId) m.ExpectLastMsgId = o.ExpectLastMsgId;
        if (o.ExpectLastSeq) m.ExpectLastSeq = o.ExpectLastSeq;
        if (o.ExpectLastSubjectSeq) m.ExpectLastSubjectSeq = o.ExpectLastSubjectSeq;
        if (o.ExpectNoMessage) m.ExpectNoMessage = true;
    }
    return m;
}

Status NatsBus::PushMessage(std::string_view streamAndTopic, const JsonValue& data,
                            const std::vector<jsPubOptions>& opts) {
    auto a = ParseStreamAddress(streamAndTopic);
    if (!a) return Fail(a.error());
    if (!data.Encoded()) return Fail(data.Encoded().error());
    auto js = JetStream();
    if (!js) return Fail(js.error());
    if (auto st = ensureStream(js->get(), a->Stream, a->Topic); !st) return st;
    jsPubOptions po = MergePubOptions(opts);
    const std::string& body = *data.Encoded();
    const natsStatus s = js_PublishAsync(js->get(), a->Topic.c_str(), body.data(), static_cast<int>(body.size()), &po);
    const Status published = s == NATS_OK ? Status{} : Status(Fail(FromNats(s)));
    printAddress("pushMessage", nullptr, streamAndTopic, *a);
    return published;
}

Status NatsBus::PullMessage(std::string_view streamAndTopic, WatcherCallback callback) {
    auto a = ParseStreamAddress(streamAndTopic);
    if (!a) return Fail(a.error());
    auto w = std::make_unique<NatsStreamWather>(NatsStreamWather{
        .Stream = a->Stream,
        .Topic = a->Topic,
        .Queue = a->Consumer,
        .Entity = [] { return std::make_unique<ReceiverOf<Json>>(); },
        .Cb = std::move(callback),
    });
    if (auto st = registerWatcher(std::move(w), streamAndTopic, false); !st) return st;
    printAddress("pullMessage", nullptr, streamAndTopic, *a);
    return {};
}

Status NatsBus::PushPackMessage(std::string_view streamAndTopic, const JsonValue& payload,
                                const RequestOptions* options) {
    Duration timeout = kDefaultRequestTimeout;
    std::string pack(kDefaultPack);
    std::vector<jsPubOptions> pubOpts;
    if (options) {
        if (!options->DeployPack.empty()) pack = options->DeployPack;
        if (options->Timeout > Duration::zero()) timeout = options->Timeout;
        if (!options->PubOpts.empty()) pubOpts = options->PubOpts;
    }
    auto a = ParseStreamAddress(streamAndTopic);
    if (!a) return Fail(a.error());
    const ReqStreamApi body{fmt::format("{}#{}", a->Stream, a->Topic), payload, {std::move(pubOpts)}};
    auto reply = request(fmt::format("{}.{}", pack, kPublicMessage), JsonValue(body), timeout);
    if (!reply) return Fail(reply.error());
    if (auto st = DecodeEnvelope(*reply, {}); !st) return st;
    printAddress("pushPackMessage", &pack, streamAndTopic, *a);
    return {};
}

Status NatsBus::PullPackMessage(std::string_view pack, std::string_view streamAndTopic, double ackWaitMinute,
                                PackMessageCallback callback) {
    if (pack.empty()) return Fail("pack 不能为空");
    auto a = ParseStreamAddress(streamAndTopic);
    if (!a) return Fail(a.error());
    const std::string callbackSubject = fmt::format("{}#{}", pack, streamAndTopic);
    ackWaitMinute = std::max(ackWaitMinute, kMinAckWaitMinute);
    auto r = std::make_unique<NatsMsgReplyer>(NatsMsgReplyer{
        .Subject = callbackSubject,
        .Entity = [] { return std::make_unique<ReceiverOf<Bytes>>(); },
        .Timeout = minutes(ackWaitMinute),
        .Cb2 = [cb = std::move(callback)](const NatsMsg&, Receiver* rc) -> ReplyValue {
            auto resp = cb(static_cast<ReceiverOf<Bytes>*>(rc)->value.data);
            if (!resp) return Fail(resp.error());
            return std::optional(JsonValue(*resp));
        },
    });
    if (auto st = registerReplyer(std::move(r), streamAndTopic); !st) return st;
    const ReqPullPackMessageApi req{std::string(streamAndTopic), "", ackWaitMinute, callbackSubject};
    // Whether the proxy heard is not looked at: an unreachable proxy is not reported.
    (void)RequestApi(fmt::format("{}.{}", pack, kPullMessage), JsonValue(req), kDefaultRequestTimeout);
    const std::string packName(pack);
    printAddress("pullPackMessage", &packName, streamAndTopic, *a);
    return {};
}

Status NatsBus::CreateRemotePackMessageWatcher(const ReqPullPackMessageApi* req, NatsBus* localBus) {
    if (!Running()) return Fail("remote bus is not running");
    auto a = ParseStreamAddress(req->Subject);
    if (!a) return Fail(a.error());
    // No wait, or a negative one, would time every forward out at once: the puller's floor applies.
    const double wait = std::max(req->AckWaitMinute, kMinAckWaitMinute);
    auto forward = [localBus, wait, topic = a->Topic, stream = a->Stream, consumer = a->Consumer,
                    callbackSubject = req->SubjectCallBack](const NatsMsg& m) {
        console::Println("proxy message coming", topic, stream, consumer, "calling=>", callbackSubject, "timeout minut",
                         wait);
        RespPackMessage resp;
        const Status st = localBus->RequestApi(callbackSubject, JsonValue(Bytes{std::string(m.Data())}), minutes(wait),
                                               &resp);
        console::Println("calling back error =>", st ? std::string(kNilMarker) : st.error().Text(), resp.CanAck);
        if (resp.CanAck) (void)m.Ack();
    };
    auto w = std::make_unique<NatsStreamWather>(NatsStreamWather{
        .Stream = a->Stream,
        .Topic = a->Topic,
        .Queue = a->Consumer,
        .AckWaitMinuteFloat = wait,
        .Cb2 = std::move(forward),
    });
    return registerWatcher(std::move(w), req->Subject, true);
}

}  // namespace wren::comm
