#pragma once
// The driver's socket I/O through Asio: a mongoc_stream_t whose reads, writes and polls
// suspend the calling fiber until its socket is ready (within the driver's time-out)
// instead of blocking the I/O thread. Outside a fiber (a client being destroyed) the same
// stream waits with poll(2), like the driver's own.
#include <mongoc/mongoc.h>

namespace wren::mongo {

// A mongoc_stream_initiator_t, for clients used only in fibers and only without TLS:
// it connects on the fiber's I/O thread (a host name is resolved off the thread). Called
// by the driver's C code: nothing may leave it.
mongoc_stream_t* InitiateAsyncStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* unused,
                                     bson_error_t* error) noexcept;

}  // namespace wren::mongo
