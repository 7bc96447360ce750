#pragma once
// The real build/wren started against the local stack for one test: a database of its
// own (through the "MONGO" override), a port chosen by the system, and a token signer
// with the configured key. Stopped, and its database dropped, when the test ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "store/mongo.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"
#include "util/crypto.hpp"

namespace wren::e2e {

inline constexpr std::string_view kTestJwtKey = "e2e-test-key";

// An HS256 token over `claims`, signed with `key`.
inline std::string SignToken(const nlohmann::json& claims, std::string_view key = kTestJwtKey,
                             std::string_view alg = "HS256") {
    const std::string head = crypto::Base64UrlEncode(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump());
    const std::string body = crypto::Base64UrlEncode(claims.dump());
    const auto mac = crypto::HmacSha256(key, head + "." + body);
    return head + "." + body + "." +
           crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// A token admitted by the service: state 1, an hour left.
inline std::string EditorToken() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return SignToken({{"id", "editor"}, {"state", 1}, {"exp", now + 3600}});
}

// What a test adds to the standard configuration: YAML lines, members of the http group
// and environment variables.
struct WrenExtras {
    std::string yaml;
    std::string http;  // more members of the "http" map, comma-separated, such as "bodyIdleTimeoutSecond: 1"
    std::string jwt;   // more members of the "jwt" map, the same way, such as "requireScope: true"
    std::map<std::string, std::string> env;
    std::string mongoServer;   // "mongodb://host:port" of a server of the test's own; empty: the stack's
    std::string mongoOptions;  // the query of the service's MongoDB URL, such as "maxPoolSize=2"
};

class WrenService {
public:
    // Starts wren and waits until it listens; skips the test when the stack is not there.
    static std::unique_ptr<WrenService> Start(const std::string& dbPrefix, WrenExtras extras = {}) {
        auto s = std::unique_ptr<WrenService>(new WrenService(UniqueName(dbPrefix)));
        s->mongoServer_ = extras.mongoServer.empty() ? StackMongo() : extras.mongoServer;
        s->mongoOptions_ = extras.mongoOptions;
        if (!s->launch(std::move(extras))) return nullptr;
        return s;
    }

    // A second copy on the database of `first` (the same server and name), as copies
    // behind a balancer share one.
    static std::unique_ptr<WrenService> StartBeside(const WrenService& first, WrenExtras extras = {}) {
        auto s = std::unique_ptr<WrenService>(new WrenService(first.db_));
        s->mongoServer_ = first.mongoServer_;
        s->mongoOptions_ = first.mongoOptions_;
        if (!s->launch(std::move(extras))) return nullptr;
        return s;
    }

    // The same with standard output on a pipe that the test reads only when it chooses
    // (ReadStdoutPipe); the port is read from it at start.
    static std::unique_ptr<WrenService> StartWithStdoutPipe(const std::string& dbPrefix) {
        auto s = std::unique_ptr<WrenService>(new WrenService(UniqueName(dbPrefix)));
        s->mongoServer_ = StackMongo();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        s->pipeRead_ = fds[0];
        s->pipeWrite_ = fds[1];
        if (!s->launch({})) return nullptr;
        return s;
    }

    // What the pipe holds now and receives until it stays quiet for `quiet`.
    std::string ReadStdoutPipe(std::chrono::milliseconds quiet) {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{pipeRead_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
            const ssize_t n = ::read(pipeRead_, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    ~WrenService() {
        proc_.reset();
        if (pipeRead_ >= 0) ::close(pipeRead_);
        if (pipeWrite_ >= 0) ::close(pipeWrite_);
        dropDatabase();
    }

    int Port() const { return port_; }
    pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
    const std::string& Database() const { return db_; }
    std::string MongoUrl() const { return mongoServer_ + "/" + db_ + "?" + mongoOptions_; }
    // The configuration file the service was started with.
    std::filesystem::path ConfPath() const { return dir_.Path() / "app.yaml"; }
    Process& Proc() { return *proc_; }
    HttpClient& Http() { return *http_; }
    std::string Stdout() const { return proc_ ? proc_->Stdout() : std::string(); }
    // The working directory of the process.
    const std::filesystem::path& Dir() const { return dir_.Path(); }
    std::string Stderr() const { return proc_ ? proc_->Stderr() : std::string(); }
    bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
        return proc_ && proc_->WaitForOutput(needle, timeout);
    }

    // GET with the editor's token in the Authorization header.
    std::optional<HttpResponse> GetAsEditor(const std::string& target) {
        return http_->Send({"GET", target, {{"Authorization", "Bearer " + EditorToken()}}, {}});
    }

    // POST with the editor's token in the Authorization header.
    std::optional<HttpResponse> PostAsEditor(const std::string& target, const std::string& body) {
        return http_->Post(target, body, {{"Authorization", "Bearer " + EditorToken()}});
    }

private:
    explicit WrenService(std::string db) : db_(std::move(db)) {}

    bool launch(WrenExtras extras) {
        const std::string yaml =
            "name: wren\nport: 0\n"
            "configer: {mongo: wren.mongo, redis: wren.redis}\n"
            "jwt: {realm: wren, key: " +
            std::string(kTestJwtKey) + ", timeoutHour: 1" + (extras.jwt.empty() ? "" : ", " + extras.jwt) +
            "}\n"
            "nats: {url: '" +
            StackNats() +
            "', maxReconnect: -1, reconnDelaySecond: 1}\n"
            "log: {fileName: " +
            (dir_.Path() / "log/wren.log").string() +
            ", level: 0, serviceName: wren}\n"
            "http: {sessionKey: wren-test-14by" +
            (extras.http.empty() ? "" : ", " + extras.http) + "}\n" + extras.yaml;
        dir_.Write("app.yaml", yaml);
        ProcOptions o{.binary = WREN_BINARY, .cwd = dir_.Path(), .stdoutFd = pipeWrite_};
        o.env = std::move(extras.env);
        o.env["MONGO"] = MongoUrl();
        o.unsetEnv = {"IGNORE_USER_TYPE", "CONFIGER_MONGO",  "CONFIGER_REDIS", "CONFIGER_JWT",    "NATS",
                      "ISRELEASE",        "PUBLIC_BASE_URL", "REDIS",          "MONGO_MIGRATIONS"};
        auto p = Process::Start(std::move(o));
        if (!p) {
            ADD_FAILURE() << p.error().Text();
            return false;
        }
        proc_.emplace(std::move(*p));
        std::string out;
        if (pipeRead_ >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (out.find("Listening and serving HTTP on :") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                out += ReadStdoutPipe(std::chrono::milliseconds(100));
            }
        } else if (proc_->WaitForOutput("Listening and serving HTTP on :", std::chrono::seconds(20))) {
            out = proc_->Stdout();
        }
        if (out.find("Listening and serving HTTP on :") == std::string::npos) {
            ADD_FAILURE() << "wren did not listen:\n" << out << proc_->Stdout() << proc_->Stderr();
            return false;
        }
        std::smatch m;
        static const std::regex listen("Listening and serving HTTP on :([0-9]+)");
        if (!std::regex_search(out, m, listen)) return false;
        port_ = std::stoi(m[1]);
        http_ = std::make_unique<HttpClient>("127.0.0.1", port_);
        return true;
    }

    void dropDatabase() {
        mongo::Init();
        bson_error_t err;
        mongo::UriPtr uri(mongoc_uri_new_with_error(MongoUrl().c_str(), &err));
        if (!uri) return;
        mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
        if (!client) return;
        mongo::DatabasePtr db(mongoc_client_get_database(client.get(), db_.c_str()));
        mongoc_database_drop(db.get(), &err);
    }

    std::string db_;
    std::string mongoServer_;
    std::string mongoOptions_;
    test::TempDir dir_;
    std::optional<Process> proc_;
    int pipeRead_ = -1, pipeWrite_ = -1;  // standard output as a pipe, when asked for
    int port_ = 0;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace wren::e2e

// Starts wren for this test as `var` (a WrenService&), or skips without the stack.
// Further arguments: a WrenExtras with settings and environment of the test's own.
#define WREN_START_SERVICE(var, ...)                              \
    WREN_REQUIRE_STACK();                                         \
    auto var##Owned = wren::e2e::WrenService::Start(__VA_ARGS__); \
    ASSERT_TRUE(var##Owned) << "wren did not start";              \
    auto& var = *var##Owned
