#pragma once
// The engine's standard middleware.
#include <exception>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace wren::http {

// The text of a caught fault: an exception's message, a thrown text or error as itself.
std::string FaultText(std::exception_ptr e);

// After the request: one console line with time, status, latency, client, method and path.
HandlerFunc AccessLog();

// Writes whole console lines of the engine's own logging. On an I/O thread the lines are
// gathered and written together once the thread's ready work is done (fewer writes under
// load, never a partial line); elsewhere at once.
void WriteLogLines(std::string_view lines);

// A fault (exception) that escapes the later handlers is reported on standard error and
// answered with status 500 and an empty body, unless a response was already written.
HandlerFunc Recovery();

// Every origin is allowed ("*"), so credentials never are.
struct CorsConfig {
    std::vector<std::string> allowMethods;
    std::vector<std::string> allowHeaders;
    std::vector<std::string> exposeHeaders;
    int64_t maxAgeSeconds = 0;
};

// Cross-origin answers: requests without "Origin" or from the request's own host pass
// untouched; other preflights end here with 204 and the allow headers; every other
// request gets "Access-Control-Allow-Origin" and goes on.
HandlerFunc Cors(const CorsConfig& config);

}  // namespace wren::http
