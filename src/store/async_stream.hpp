#pragma once
// The driver's socket I/O through Asio: a mongoc_stream_t whose reads, writes and polls
// suspend the calling fiber until its socket is ready (within the driver's time-out)
// instead of blocking the I/O thread. Outside a fiber (a client being destroyed) the same
// stream waits with poll(2), like the driver's own.
#include <mongoc/mongoc.h>

namespace wren::mongo {

// A mongoc_stream_initiator_t, for clients used only in fibers and only without TLS:
// it begins a connect on the fiber's I/O thread and returns at once, never failing; the
// connect's outcome shows at the stream's first poll or I/O (a host name is resolved
// then, off the thread). Called by the driver's C code: nothing may leave it.
mongoc_stream_t* InitiateAsyncStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* unused,
                                     bson_error_t* error) noexcept;

// Connections begun by these streams since the process started.
uint64_t ConnectsStarted();

}  // namespace wren::mongo
