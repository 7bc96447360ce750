#pragma once
// Pack messages: work carried through JetStream streams, directly or through a pack
// proxy (a service of its own holding a local and a remote bus client). The records a
// proxy and its users exchange, with their JSON forms.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "comm/json_codec.hpp"
#include "comm/nats_handles.hpp"

namespace wren::comm {

// Message bytes on the bus: a JSON string holding their standard Base64 text.
struct Bytes {
    std::string data;
};
Status AppendJson(std::string& out, const Bytes& b);
Status DecodeJson(const Json& j, Bytes& out);

// Publication options, in JSON as objects of the fields that are set (MaxWait in milliseconds).
struct PubOptList {
    std::vector<jsPubOptions> items;
};
Status AppendJson(std::string& out, const PubOptList& opts);
// One set of options from a list: a field set in a later entry replaces an earlier one.
jsPubOptions MergePubOptions(const std::vector<jsPubOptions>& opts);

// Body of a proxy publish.
struct ReqStreamApi {
    std::string Subject;  // "stream#topic"
    JsonValue Payload = JsonValue(nullptr);
    PubOptList PubOpts;  // [] when none
};
template <JsonRecordOf<ReqStreamApi> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"Subject", &r.Subject}, JsonField{"Payload", &r.Payload},
                      JsonField{"PubOpts", &r.PubOpts}};
}

// Body of a pull registration.
struct ReqPullPackMessageApi {
    std::string Subject;  // the stream address
    std::string Pack;
    double AckWaitMinute = 0;  // acknowledgement wait and forwarding time-out
    std::string SubjectCallBack;
};
template <JsonRecordOf<ReqPullPackMessageApi> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"Subject", &r.Subject}, JsonField{"Pack", &r.Pack},
                      JsonField{"AckWaitMinute", &r.AckWaitMinute}, JsonField{"SubjectCallBack", &r.SubjectCallBack}};
}

// Answer of a pull callback: whether the message may be acknowledged in the stream.
struct RespPackMessage {
    bool CanAck = false;
};
template <JsonRecordOf<RespPackMessage> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"CanAck", &r.CanAck}};
}

// Gets the bytes of one forwarded message.
using PackMessageCallback = std::function<Result<RespPackMessage>(const std::string& bytes)>;

inline constexpr double kMinAckWaitMinute = 0.1;

}  // namespace wren::comm
