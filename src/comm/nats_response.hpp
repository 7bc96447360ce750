#pragma once
// The records of request and reply on the bus, with their JSON forms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "comm/json_codec.hpp"

namespace wren::comm {

inline constexpr int64_t kResponseOk = 200;
inline constexpr int64_t kResponseFailed = 400;

// The reply envelope: {"ErrorNo","ErrorDesc","Result"}; Result carries the answer's JSON as a text.
struct NatsResponse {
    int64_t ErrorNo = 0;
    std::string ErrorDesc;
    std::string Result;
};
template <JsonRecordOf<NatsResponse> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"ErrorNo", &r.ErrorNo}, JsonField{"ErrorDesc", &r.ErrorDesc},
                      JsonField{"Result", &r.Result}};
}

// The body of a request relayed by a pack proxy.
struct ReqPackApi {
    JsonValue Payload = JsonValue(nullptr);
    std::string Subject;
    Duration Timeout{};
};
template <JsonRecordOf<ReqPackApi> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"Payload", &r.Payload}, JsonField{"Subject", &r.Subject},
                      JsonField{"Timeout", &r.Timeout}};
}

// A requester's view of a reply body: the envelope's failure as an error, else the
// Result text handed to `decodeResult` (when given).
using ResultDecoder = std::function<Status(std::string_view)>;
Status DecodeEnvelope(std::string_view body, const ResultDecoder& decodeResult);

// The envelope of an enveloped replier's outcome: 400 with the error's text, or 200 with
// the value's JSON (null for no value; left empty when the value cannot be encoded).
NatsResponse EnvelopeOf(const Result<std::optional<JsonValue>>& outcome);

inline constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kDefaultPack = "comm";

}  // namespace wren::comm
