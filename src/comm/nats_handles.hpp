#pragma once
// The nats.c fence: one owner per C handle, and the client's status turned into our error.
#include <nats/nats.h>

#include <memory>

#include "util/error.hpp"

namespace wren::comm {

// The deleters as a table, one line each.
// clang-format off
struct NatsOptionsDeleter { void operator()(natsOptions* o) const { natsOptions_Destroy(o); } };
struct NatsConnDeleter { void operator()(natsConnection* c) const { natsConnection_Destroy(c); } };
struct NatsSubDeleter { void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); } };
struct NatsMsgDeleter { void operator()(natsMsg* m) const { natsMsg_Destroy(m); } };
struct JsCtxDeleter { void operator()(jsCtx* j) const { jsCtx_Destroy(j); } };
struct JsMetaDeleter { void operator()(jsMsgMetaData* m) const { jsMsgMetaData_Destroy(m); } };
struct JsStreamInfoDeleter { void operator()(jsStreamInfo* i) const { jsStreamInfo_Destroy(i); } };
struct JsConsumerInfoDeleter { void operator()(jsConsumerInfo* i) const { jsConsumerInfo_Destroy(i); } };
// clang-format on

using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;
using NatsConnPtr = std::unique_ptr<natsConnection, NatsConnDeleter>;
using NatsSubPtr = std::unique_ptr<natsSubscription, NatsSubDeleter>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsMsgDeleter>;
using JsCtxPtr = std::unique_ptr<jsCtx, JsCtxDeleter>;
using JsMetaPtr = std::unique_ptr<jsMsgMetaData, JsMetaDeleter>;
using JsStreamInfoPtr = std::unique_ptr<jsStreamInfo, JsStreamInfoDeleter>;
using JsConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, JsConsumerInfoDeleter>;

// A fetched batch; its messages go with it.
struct NatsMsgBatch {
    natsMsgList list{};
    NatsMsgBatch() = default;
    NatsMsgBatch(const NatsMsgBatch&) = delete;
    NatsMsgBatch& operator=(const NatsMsgBatch&) = delete;
    ~NatsMsgBatch() { natsMsgList_Destroy(&list); }
};

// The status as an error: the client's text for it, the status number as code. Call it
// on the thread that got the status, right away: the detail text is per thread.
Error FromNats(natsStatus s);
// Whether a request's error says that nobody answered (no responder, no reply in time, no
// connection), as opposed to an answer that refuses.
bool Unanswered(const Error& e);

}  // namespace wren::comm
