/*
 * Loads the configuration file into a record and publishes it for the process. NewAppConf fixes
 * the order: decode, set up the logger, report unknown keys, apply the environment, then move the
 * record behind the static pointer that AppConfig hands out.
 */
#include "conf/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/ranges.h>

#include "conf/decode.hpp"
#include "conf/env.hpp"
#include "log/log.hpp"
#include "util/console.hpp"
#include "util/unique_fd.hpp"

namespace wren::conf {
namespace {

std::unique_ptr<const AppConf>& published() {
    static std::unique_ptr<const AppConf> conf;
    return conf;
}

}  // namespace

Result<AppConf> LoadConfFile(const std::string& filepath, std::vector<std::string>* unknownKeys) {
    UniqueFd fd(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Copied first, because logging may itself change errno.
        const int err = errno;
        log::Errorf("can not open file:{}", filepath);
        return Fail(fmt::format("open {}: {}", filepath, Reason(err)));
    }
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        // A read may return less than the buffer holds; only 0 marks the end of the file.
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(fmt::format("read {}: {}", filepath, Reason(errno)));
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return DecodeAppConf(text, unknownKeys);
}

Result<const AppConf*> NewAppConf(const std::string& filePath) {
    std::vector<std::string> unknown;
    auto conf = LoadConfFile(filePath, &unknown);
    // Returning here leaves the logger and whatever was published before untouched.
    if (!conf) return std::unexpected(std::move(conf.error()));
    // Never fails: the configured logger reports its own write failures.
    (void)log::NewLoggerSugar(conf->Log.ServiceName, conf->Log.FileName, conf->Log.Level);
    // A misspelt key would otherwise silently leave its setting at the default.
    if (!unknown.empty())
        console::Println("conf keys that no setting reads, ignored =>", fmt::format("{}", fmt::join(unknown, ", ")));
    console::WriteOut(ApplyEnvironment(*conf, ProcessEnv));
    // Set once at start-up, before any other task reads it.
    published() = std::make_unique<const AppConf>(std::move(*conf));
    // The static pointer keeps ownership; another successful call would replace the record and
    // leave this pointer dangling.
    return published().get();
}

const AppConf* AppConfig() { return published().get(); }

}  // namespace wren::conf
