#pragma once
// A request body consumed as it arrives instead of being buffered whole. A route that takes
// large bodies (uploads) registers a factory; once the head has matched that route, the
// connection makes the sink and feeds it the body in order, within http.maxBodyBytes, and
// Context::Body() stays empty. The sink lives until the request ends on any path (answer
// written, client gone, time-out, fault), so whatever it holds on disk goes with it.
#include <functional>
#include <memory>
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
    // The whole body has arrived (not called when it did not).
    virtual Status Finish() = 0;
};

// Made from the request head once the route is known. Never fails: a sink that cannot take
// this body (say, not a multipart form) keeps that error for the handler.
using BodySinkFactory = std::function<std::unique_ptr<BodySink>(const Context&)>;

}  // namespace wren::http
