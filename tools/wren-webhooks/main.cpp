// The webhooks' dead letters: list them, or send one again to its endpoint.
//   wren-webhooks [-conf FILE] list             one JSON line per dead letter
//   wren-webhooks [-conf FILE] resend SEQUENCE  delivers it (signed afresh); once the
//                                               endpoint accepts it, it leaves the dead letters
// The configuration is the service's (nats.url, webhooks.*; NATS replaces nats.url).
// Exit status: 0 done, 1 the bus, the letter or the endpoint failed, 2 a bad command line.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "comm/nats.hpp"
#include "comm/nats_events.hpp"
#include "conf/app.hpp"
#include "relay/webhooks.hpp"
#include "util/console.hpp"

using namespace wren;

namespace {

constexpr std::string_view kUsage =
    "usage: wren-webhooks [-conf FILE] list | resend SEQUENCE\n"
    "  -conf FILE  the service's configuration (default ./app.yaml)\n";

int fail(const std::string& what) {
    console::WriteErr(what + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string confFile = "./app.yaml";
    if (args.size() >= 2 && (args[0] == "-conf" || args[0] == "--conf")) {
        confFile = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || (args[0] == "list" && args.size() != 1) || (args[0] == "resend" && args.size() != 2) ||
        (args[0] != "list" && args[0] != "resend")) {
        console::WriteErr(kUsage);
        return 2;
    }
    auto conf = conf::LoadConfFile(confFile);
    if (!conf) return fail(conf.error().Text());
    std::string url = conf->Nats.Url;
    if (const char* env = std::getenv("NATS"); env && *env) url = env;
    auto bus = comm::NewNatsBus(url, 0, 1, {});
    if (!bus) return fail("the bus: " + bus.error().Text());
    const conf::WebhooksConf& w = conf->Webhooks;

    if (args[0] == "list") {
        auto letters = comm::ReadStoredEvents(**bus, w.DeadStream, 0, 10'000);
        if (!letters) return fail("the dead letters: " + letters.error().Text());
        for (const auto& l : *letters) {
            auto j = nlohmann::json::parse(l.Data, nullptr, false);
            if (!j.is_object()) continue;
            j.erase("event");
            j["sequence"] = l.Sequence;
            console::WriteOut(j.dump() + "\n");
        }
        return 0;
    }

    uint64_t seq = 0;
    try {
        seq = std::stoull(args[1]);
    } catch (const std::exception&) {
        console::WriteErr(kUsage);
        return 2;
    }
    auto letters = comm::ReadStoredEvents(**bus, w.DeadStream, seq, 1);
    if (!letters) return fail("the dead letters: " + letters.error().Text());
    if (letters->empty() || letters->front().Sequence != seq) return fail("no dead letter " + args[1]);
    const auto letter = nlohmann::json::parse(letters->front().Data, nullptr, false);
    if (!letter.is_object()) return fail("dead letter " + args[1] + " is not JSON");
    auto endpoints = relay::LoadEndpoints(w.File);
    if (!endpoints) return fail(endpoints.error().Text());
    const std::string name = letter.value("endpoint", "");
    const relay::Endpoint* endpoint = nullptr;
    for (const auto& e : *endpoints)
        if (e.Name == name) endpoint = &e;
    if (!endpoint) return fail("no endpoint " + name + " in " + w.File);
    auto answer = relay::Deliver(*endpoint, letter.value("id", ""), letter.value("event", ""),
                                 std::chrono::seconds(std::max<int64_t>(w.TimeoutSecond, 1)));
    if (!answer) return fail("webhook " + name + ": " + answer.error().Text());
    if (answer->Status < 200 || answer->Status >= 300)
        return fail("webhook " + name + ": HTTP status " + std::to_string(answer->Status));
    if (auto st = comm::DeleteStoredEvent(**bus, w.DeadStream, seq); !st)
        return fail("delivered, but the letter stays: " + st.error().Text());
    console::WriteOut("resent " + args[1] + " to " + name + "\n");
    return 0;
}
