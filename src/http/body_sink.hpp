#pragma once
// A request body consumed as it arrives instead of being buffered whole. A route that takes
// large bodies (uploads) registers a factory; once the head has matched that route, the
// connection makes the sink and feeds it the body in order, within http.maxBodyBytes, and
// Context::Body() stays empty. The sink lives until the request ends on any path (answer
// written, client gone, time-out, fault), so whatever it holds on disk goes with it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wren::http {

class Context;

class BodySink {
public:
    virtual ~BodySink() = default;
    // The next bytes of the body. An error stops the feeding: the engine reads and drops the
    // rest of the body (closing the connection after the answer) and still runs the chain,
    // whose handler asks the sink what went wrong.
    virtual Status Write(std::string_view bytes) = 0;
    // The whole body has arrived (not called when it did not). Must not block: the route's
    // chain is where a sink's slow work is waited for.
    virtual Status Finish() = 0;
    // Asked before more of the body is read. False: the sink still works on what it was
    // given (writing it out on another thread); the engine reads on once the sink calls
    // `resume`, exactly once, from any thread. True: `resume` is dropped unused.
    virtual bool Ready(std::move_only_function<void()> resume) {
        static_cast<void>(resume);
        return true;
    }
    // What a repeat of this request must send again for the body to count as the same,
    // once the body has been fed (a digest of its content, not of how it was framed);
    // empty when the sink keeps none.
    virtual std::string Fingerprint() const { return {}; }
};

// Made from the request head once the route is known. Never fails: a sink that cannot take
// this body (say, not a multipart form) keeps that error for the handler.
using BodySinkFactory = std::function<std::unique_ptr<BodySink>(const Context&)>;

}  // namespace wren::http
