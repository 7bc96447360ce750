#pragma once
// The structured logger behind Error and Errorf, and the handle to the one in force.
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace wren::log {

class Logger {
public:
    // Takes one whole record; called once per record.
    using Output = std::function<Status(std::string_view record)>;

    // The start-up form: "caller", "service":"wren" and "stacktrace" on every record.
    static std::shared_ptr<const Logger> Startup(Output out);
    // The configured form: "service_name" on every record, no caller, no stack trace.
    static std::shared_ptr<const Logger> Configured(std::string serviceName, std::vector<Output> outputs);

    // Encodes one record on the calling thread and gives it to each output in turn; a failed
    // output is reported on standard error and the others still get the record.
    void Write(std::string_view level, std::string_view message, const std::source_location& caller) const;

    // One JSON line: "level", "timestamp", ["caller"], "message", service field, ["stacktrace"].
    std::string Encode(std::string_view level, std::string_view message, const std::source_location& caller) const;

    // Prefer the two forms above.
    Logger(bool startupForm, std::string serviceKey, std::string serviceValue, std::vector<Output> outputs);

private:
    bool startupForm_;
    std::string serviceKey_, serviceValue_;
    std::vector<Output> outputs_;
};

// Writes to standard output with one write call.
Status WriteStdout(std::string_view record);

// Whether the configured logger copies records to standard output: when the level's low
// eight bits, read as a signed number, are -1.
bool CopiesToStdout(int32_t level);

// The logger in force: the start-up logger until NewLoggerSugar replaces it.
std::shared_ptr<const Logger> InForce();
// Makes `next` the logger in force and gives the previous one (tests put it back).
std::shared_ptr<const Logger> Replace(std::shared_ptr<const Logger> next);

}  // namespace wren::log
