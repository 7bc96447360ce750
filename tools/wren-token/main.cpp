// A development token for the write routes: signed with the key of a configuration file,
// as the issuing service would sign it.
//   wren-token [-conf FILE] [--id ID] [--state N] [--hours H] [--key KEY] [--scope "S ..."] [--allow-release]
//              [-version]
// Prints the token alone on a line. The configuration is read as the service reads it
// (file, then environment overrides, so CONFIGER_JWT counts). A configuration in release
// mode is refused unless --allow-release is given: its key signs real identities.
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/app.hpp"
#include "conf/decode.hpp"
#include "conf/env.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/crypto.hpp"

namespace {

using namespace wren;

constexpr std::string_view kUsage =
    "usage: wren-token [-conf FILE] [--id ID] [--state N] [--hours H] [--key KEY] [--scope \"S ...\"]\n"
    "                  [--allow-release]\n"
    "  -conf FILE       configuration whose jwt.key signs the token (default ./app.yaml)\n"
    "  --id ID          the identity (default \"dev\")\n"
    "  --state N        the identity's state; the service admits only N > 0 (default 1)\n"
    "  --hours H        hours until the token expires (default 24)\n"
    "  --key KEY        the permission key the token carries (routes with keys compare it)\n"
    "  --scope \"S ...\"  the scopes the token grants, space-separated (content:write, content:publish,\n"
    "                   revisions:restore, audit:read, maintenance, uploads); without it, every scope\n"
    "  --allow-release  sign even when the configuration is in release mode\n"
    "  -version         print the version and exit\n";

struct Args {
    std::string conf = "./app.yaml";
    std::string id = "dev";
    long long state = 1;
    double hours = 24;
    std::string key;
    std::optional<std::string> scope;
    bool allowRelease = false;
    bool help = false;
    bool version = false;
};

bool number(std::string_view text, auto& out) {
    try {
        size_t used = 0;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out)>, double>)
            out = std::stod(std::string(text), &used);
        else out = std::stoll(std::string(text), &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// "-name value", "--name value" or "--name=value"; what is wrong with anything else.
std::optional<std::string> parseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const std::string_view written = arg;
        if (arg.starts_with("--")) arg.remove_prefix(2);
        else if (arg.starts_with("-")) arg.remove_prefix(1);
        else return fmt::format("unexpected argument {}", written);
        if (arg == "h" || arg == "help") {
            a.help = true;
            return std::nullopt;
        }
        if (arg == "version") {
            a.version = true;
            return std::nullopt;
        }
        if (arg == "allow-release") {
            a.allowRelease = true;
            continue;
        }
        std::string_view value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return fmt::format("{} needs a value", written);
        }
        if (arg == "conf") a.conf = value;
        else if (arg == "id") a.id = value;
        else if (arg == "key") a.key = value;
        else if (arg == "scope") a.scope = value;
        else if (arg == "state") {
            if (!number(value, a.state)) return fmt::format("--state takes a whole number, not \"{}\"", value);
        } else if (arg == "hours") {
            if (!number(value, a.hours) || !(a.hours > 0))
                return fmt::format("--hours takes a number of hours above 0, not \"{}\"", value);
        } else return fmt::format("unknown option {}", written);
    }
    return std::nullopt;
}

// The file as the service decodes it, without the service's start-up log record (whose
// stack dump says nothing to someone who named the wrong file).
Result<conf::AppConf> loadConf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: {}", path, Reason(errno)));
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return conf::DecodeAppConf(text);
}

std::string sign(const nlohmann::json& claims, std::string_view key) {
    const std::string head = crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = crypto::Base64UrlEncode(claims.dump());
    const auto mac = crypto::HmacSha256(key, head + "." + body);
    return head + "." + body + "." +
           crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const auto wrong = parseArgs(argc, argv, args)) {
        console::WriteErr(fmt::format("wren-token: {}\n{}", *wrong, kUsage));
        return 2;
    }
    if (args.help) {
        console::WriteOut(kUsage);
        return 0;
    }
    if (args.version) {
        console::WriteOut(build::VersionLine("wren-token"));
        return 0;
    }
    auto conf = loadConf(args.conf);
    if (!conf) {
        console::Eprintln(
            "wren-token:", conf.error().Text(),
            "(name the configuration with -conf FILE; a checkout's development one is config/app.dev.yaml)");
        return 2;
    }
    // The service's own overrides; their report lines are not for this tool's output.
    (void)conf::ApplyEnvironment(*conf, conf::ProcessEnv);
    if (conf->IsRelease && !args.allowRelease) {
        console::Eprintln("wren-token: the configuration is in release mode; add --allow-release to sign with its key");
        return 3;
    }
    if (conf->Jwt.Key.empty()) {
        console::Eprintln("wren-token: the configuration has no jwt.key");
        return 2;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json claims = {
        {"id", args.id}, {"state", args.state}, {"iat", now}, {"exp", now + static_cast<long long>(args.hours * 3600)}};
    if (!args.key.empty()) claims["key"] = args.key;
    if (args.scope) claims["scope"] = *args.scope;
    console::WriteOut(sign(claims, conf->Jwt.Key) + "\n");
    return 0;
}
