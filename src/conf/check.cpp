#include "conf/check.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "conf/decode.hpp"
#include "util/unique_fd.hpp"

namespace wren::conf {
namespace {

Finding problem(std::string text) { return {Finding::Severity::Problem, std::move(text)}; }
Finding warning(std::string text) { return {Finding::Severity::Warning, std::move(text)}; }

// Nothing when `dir` is a folder this process may use as `mode` asks (R_OK, W_OK), else why not.
std::optional<std::string> folderFault(const std::string& dir, int mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Reason(errno);
    if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
    if (::access(dir.c_str(), mode | X_OK) != 0) return Reason(errno);
    return std::nullopt;
}

void checkJwt(const AppConf& c, std::vector<Finding>& out) {
    constexpr std::string_view kWhere = "set jwt.key in the file, or CONFIGER_JWT=realm#key#hours in the environment";
    if (c.Jwt.Key.empty()) {
        out.push_back(problem(fmt::format("jwt.key is empty: wren does not start without a token key ({})", kWhere)));
    } else if (c.Jwt.Key.size() < kShortestStrongJwtKey) {
        out.push_back(warning(fmt::format("jwt.key is {} bytes: an HS256 key of fewer than {} can be guessed ({})",
                                          c.Jwt.Key.size(), kShortestStrongJwtKey, kWhere)));
    }
    // Its keys are checked at start; that it can be read at all is said here.
    if (!c.Jwt.JwksFile.empty() && ::access(c.Jwt.JwksFile.c_str(), R_OK) != 0)
        out.push_back(problem(fmt::format("jwt.jwksFile {} cannot be read: {} (wren does not start without it)",
                                          c.Jwt.JwksFile, Reason(errno))));
    if (c.Jwt.JwksFile.empty() && (!c.Jwt.Issuer.empty() || !c.Jwt.Audience.empty()))
        out.push_back(
            warning("jwt.issuer and jwt.audience are checked only in the tokens of jwt.jwksFile, which is "
                    "not set"));
}

void checkUploads(const AppConf& c, std::vector<Finding>& out) {
    const std::string root = c.Upload.Dir.empty() ? "." : c.Upload.Dir;
    const std::string shown = c.Upload.Dir.empty() ? "(empty: the working directory)" : c.Upload.Dir;
    if (auto fault = folderFault(root, W_OK)) {
        out.push_back(problem(fmt::format("upload.dir {} cannot take uploads: {}", shown, *fault)));
        return;
    }
    // The two folders are made when missing; one that is there must take files.
    for (const char* sub : {"files", "images"}) {
        const std::string dir = root + "/" + sub;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (auto fault = folderFault(dir, W_OK))
            out.push_back(problem(fmt::format("upload.dir {}: {}/ cannot take uploads: {}", shown, sub, *fault)));
    }
}

void checkAdmin(const AppConf& c, std::vector<Finding>& out) {
    if (!c.Admin.Enabled) return;
    // The console is only read: an installed copy lives in a folder the service may not write.
    if (auto fault = folderFault(c.Admin.Dir, R_OK))
        out.push_back(
            problem(fmt::format("admin.dir {} cannot be served: {} (or admin.enabled: false)", c.Admin.Dir, *fault)));
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// Port 0: a check run beside the serving copy must not fail on the port that copy holds.
void checkListen(const AppConf& c, std::vector<Finding>& out) {
    if (c.Port < 0 || c.Port > 65535)
        out.push_back(problem(fmt::format("port {} is not a TCP port (0 to 65535)", c.Port)));
    if (c.Http.Host.empty()) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(c.Http.Host.c_str(), "0", &hints, &found); rc != 0) {
        out.push_back(problem(fmt::format("http.host {} cannot be bound: {}", c.Http.Host, ::gai_strerror(rc))));
        return;
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
    // The service listens on the first address the name gives.
    UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (!fd || ::bind(fd.Get(), found->ai_addr, found->ai_addrlen) != 0)
        out.push_back(problem(fmt::format("http.host {} cannot be bound: {}", c.Http.Host, Reason(errno))));
}

// The file's text as the service reads it (a folder fails at its first read), or why not.
Result<std::string> readText(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Reason(errno));
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Reason(errno));
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::vector<Finding> CheckConfiguration(const std::string& path, const Getenv& getenv) {
    auto text = readText(path);
    if (!text) return {problem(fmt::format("{} cannot be read: {}", path, text.error().Text()))};
    std::vector<std::string> unknown;
    auto conf = DecodeAppConf(*text, &unknown);
    if (!conf) return {problem(fmt::format("{} cannot be decoded: {}", path, conf.error().Text()))};

    std::vector<Finding> out;
    for (const auto& key : unknown)
        out.push_back(problem(fmt::format("{}: no setting reads the key {} (misspelt?)", path, key)));
    (void)ApplyEnvironment(*conf, getenv);
    checkJwt(*conf, out);
    checkUploads(*conf, out);
    checkAdmin(*conf, out);
    checkListen(*conf, out);
    return out;
}

}  // namespace wren::conf
