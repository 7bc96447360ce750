#pragma once
// The hiredis fence: one owner per C handle.
#include <hiredis/hiredis.h>

#include <memory>

namespace wren::comm {

// The deleters as a table, one line each.
// clang-format off
struct RedisContextDeleter { void operator()(redisContext* c) const { redisFree(c); } };
struct RedisReplyDeleter { void operator()(redisReply* r) const { freeReplyObject(r); } };
// clang-format on

using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

}  // namespace wren::comm
