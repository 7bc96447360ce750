// Placeholder until the structured logger lands: writes a minimal record to stdout.
#include "log/log.hpp"

#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace wren::log {

void WriteError(std::string message, const std::source_location& caller) {
    json::Writer w;
    w.BeginObject().Key("level").String("error").Key("timestamp").String(timefmt::LocalStamp());
    w.Key("caller").String(fmt::format("{}:{}", caller.file_name(), caller.line()));
    w.Key("message").String(message).EndObject();
    w.Out() += '\n';
    console::WriteOut(w.Out());
}

Status NewLoggerSugar(const std::string&, const std::string&, int32_t) { return {}; }

}  // namespace wren::log
