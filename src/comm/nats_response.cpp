/*
 * Converts between outcomes and reply envelopes: repliers build one with EnvelopeOf, requesters
 * open it with DecodeEnvelope, and 200 is the one code taken as success.
 */
#include "comm/nats_response.hpp"

#include <limits>

namespace wren::comm {

Status DecodeEnvelope(std::string_view body, const ResultDecoder& decodeResult) {
    NatsResponse resp;
    if (auto st = DecodeJsonText(body, resp); !st) return st;
    if (resp.ErrorNo != kResponseOk) {
        const bool fits = resp.ErrorNo >= std::numeric_limits<int>::min() &&
                          resp.ErrorNo <= std::numeric_limits<int>::max();
        // A code outside int, such as 3000000000, becomes 0 instead of being truncated; the
        // description is kept.
        return Fail(resp.ErrorDesc, fits ? static_cast<int>(resp.ErrorNo) : 0);
    }
    return decodeResult ? decodeResult(resp.Result) : Status{};
}

NatsResponse EnvelopeOf(const Result<std::optional<JsonValue>>& outcome) {
    NatsResponse resp{.ErrorNo = kResponseOk};
    if (!outcome) {
        resp.ErrorNo = kResponseFailed;
        resp.ErrorDesc = outcome.error().Text();
    } else if (!*outcome) {
        // The text null keeps Result valid JSON, unlike the empty text left for a value that
        // cannot be encoded.
        resp.Result = "null";
    } else if ((*outcome)->Encoded()) {
        resp.Result = *(*outcome)->Encoded();
    }
    return resp;
}

}  // namespace wren::comm
