/*
 * Encodes log records as JSON lines and gives them to a logger's outputs. A Logger does not change
 * once built, so threads may write through it at the same time, and any locking is left to the
 * outputs. The logger in force sits in one atomic shared_ptr: InForce takes a reference and
 * Replace swaps the pointer, so a replaced logger lives until its last user lets go.
 */
#include "log/logger.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <new>

#include "util/console.hpp"
#include "util/json.hpp"
#include "util/stacktrace.hpp"
#include "util/timefmt.hpp"

namespace wren::log {
namespace {

// Lives until the process ends and is never destroyed, so a thread that logs while the
// process exits never meets a dead logger.
template <class T>
class NoDestructor {
public:
    template <class... A>
    explicit NoDestructor(A&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<A>(args)...);
    }
    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

using Slot = std::atomic<std::shared_ptr<const Logger>>;

Slot& slot() {
    // A local static is initialised once, even when several threads log for the first time
    // together.
    static NoDestructor<Slot> inForce(Logger::Startup(WriteStdout));
    return *inForce;
}

}  // namespace

Logger::Logger(bool startupForm, std::string serviceKey, std::string serviceValue, std::vector<Output> outputs)
    : startupForm_(startupForm), serviceKey_(std::move(serviceKey)), serviceValue_(std::move(serviceValue)),
      outputs_(std::move(outputs)) {}

std::shared_ptr<const Logger> Logger::Startup(Output out) {
    return std::make_shared<const Logger>(true, "service", "wren", std::vector<Output>{std::move(out)});
}

std::shared_ptr<const Logger> Logger::Configured(std::string serviceName, std::vector<Output> outputs) {
    return std::make_shared<const Logger>(false, "service_name", std::move(serviceName), std::move(outputs));
}

std::string Logger::Encode(std::string_view level, std::string_view message, const std::source_location& caller) const {
    json::Writer w;
    w.BeginObject().Key("level").String(level).Key("timestamp").String(timefmt::LocalStamp());
    if (startupForm_) w.Key("caller").String(fmt::format("{}:{}", caller.file_name(), caller.line()));
    w.Key("message").String(message).Key(serviceKey_).String(serviceValue_);
    if (startupForm_) w.Key("stacktrace").String(stacktrace::Current());
    w.EndObject();
    // The newline is part of the record, so an output can write it in one piece and add nothing.
    w.Out() += '\n';
    return w.Take();
}

void Logger::Write(std::string_view level, std::string_view message, const std::source_location& caller) const {
    const std::string record = Encode(level, message, caller);
    for (const Output& out : outputs_) {
        if (auto s = out(record); !s) {
            // Goes straight to the console, because a report through the logger would reach the
            // failed output again.
            console::WriteErr(fmt::format("{} write error: {}\n", timefmt::LocalStamp(), s.error().Text()));
        }
    }
}

Status WriteStdout(std::string_view record) {
    console::WriteOut(record);
    return {};
}

// Higher bits do not count: 255 and 511 both leave 0xff, which reads as -1, while 0 and 127 do not
// match.
bool CopiesToStdout(int32_t level) { return static_cast<int8_t>(level & 0xff) == -1; }

std::shared_ptr<const Logger> InForce() { return slot().load(); }

std::shared_ptr<const Logger> Replace(std::shared_ptr<const Logger> next) { return slot().exchange(std::move(next)); }

}  // namespace wren::log
