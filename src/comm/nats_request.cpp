/*
 * Sends requests over the bus connection and turns each reply into text or a decoded result. Both
 * API calls use request for the blocking round trip and hand the body to DecodeEnvelope, so a
 * failure reported by the replier comes back as an error just like a transport failure.
 * requestPackApi wraps the real subject and payload in a record sent to a pack's own subject.
 */
#include <fmt/format.h>

#include <algorithm>

#include "comm/nats.hpp"

namespace wren::comm {
namespace {

// The client counts in milliseconds; part of a millisecond still waits a whole one.
int64_t toMillis(Duration d) {
    if (d <= Duration::zero()) return 0;
    // For example, 1200 microseconds become 2 ms, where a plain cast would give 1.
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

}  // namespace

Result<std::string> NatsBus::request(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout) {
    // An encoding failure is not checked: the body is then empty.
    std::string_view payload;
    if (data && data->Encoded()) payload = *data->Encoded();
    const std::string subj(subject);
    natsMsg* raw = nullptr;
    const natsStatus s = natsConnection_Request(&raw, nc_.get(), subj.c_str(), payload.data(),
                                                static_cast<int>(payload.size()), toMillis(timeout));
    if (s != NATS_OK) return Fail(FromNats(s));
    // Owns the reply from here on; its bytes are copied into the returned string before the
    // message is destroyed.
    NatsMsgPtr reply(raw);
    return std::string(NatsMsg(reply.get()).Data());
}

Status NatsBus::requestApi(std::string_view subject, const std::optional<JsonValue>& data, Duration timeout,
                           const ResultDecoder& decode) {
    // Held for the whole round trip, so concurrent requestApi calls on one bus run one after
    // another.
    const std::lock_guard lk(mu_);
    auto body = request(subject, data, timeout);
    if (!body) return Fail(body.error());
    return DecodeEnvelope(*body, decode);
}

Status NatsBus::requestPackApi(std::string_view subject, const JsonValue& payload, const ResultDecoder& decode,
                               const RequestOptions* options) {
    std::string pack(kDefaultPack);
    Duration timeout = kDefaultRequestTimeout;
    if (options) {
        if (!options->DeployPack.empty()) pack = options->DeployPack;
        if (options->Timeout > Duration::zero()) timeout = options->Timeout;
    }
    const ReqPackApi body{payload, std::string(subject), timeout};
    // Without options, a request for "a.b" goes to "comm.pack.public.api" with "a.b" in the body;
    // the 5 second timeout is both written into the body and used as the wait here.
    auto reply = request(fmt::format("{}.{}", pack, "pack.public.api"), JsonValue(body), timeout);
    if (!reply) return Fail(reply.error());
    return DecodeEnvelope(*reply, decode);
}

}  // namespace wren::comm
