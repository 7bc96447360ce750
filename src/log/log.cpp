/*
 * Passes error records to the logger in force and builds the configured logger from a rolling file
 * and, for some levels, standard output.
 */
#include "log/log.hpp"

#include <filesystem>
#include <memory>

#include "log/logger.hpp"
#include "log/rolling.hpp"

namespace wren::log {
namespace {

// Where records go when the configuration names no log file.
std::string defaultLogFile() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    return ((ec ? std::filesystem::path("/tmp") : dir) / "wren.log").string();
}

}  // namespace

// The shared_ptr from InForce lives until Write returns, so a Replace meanwhile cannot destroy
// this logger.
void WriteError(std::string message, const std::source_location& caller) { InForce()->Write("error", message, caller); }

Status NewLoggerSugar(const std::string& serviceName, const std::string& logFile, int32_t level) {
    // The output function below shares ownership, which keeps the file alive as long as its
    // logger.
    auto file = std::make_shared<RollingFile>(RollingOptions{.path = logFile.empty() ? defaultLogFile() : logFile});
    std::vector<Logger::Output> outputs{[file](std::string_view record) { return file->Write(record); }};
    if (CopiesToStdout(level)) outputs.emplace_back(WriteStdout);
    Replace(Logger::Configured(serviceName, std::move(outputs)));
    return {};
}

}  // namespace wren::log
