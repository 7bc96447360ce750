// The development configuration service on the bus:
//   configer --nats nats://127.0.0.1:PORT --settings FILE
//   configer -version
// Prints "configer ready" once it serves; SIGINT or SIGTERM end it (status 1).
#include <string>
#include <string_view>

#include "comm/nats.hpp"
#include "service.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: configer --nats nats://HOST:PORT[,nats://HOST:PORT...] --settings FILE\n       configer -version\n";

struct Args {
    std::string nats;
    std::string settings;
};

// "--name value" or "--name=value"; false on anything else.
bool parseArgs(int argc, char** argv, Args& out) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i], value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return false;
        }
        if (arg == "--nats") out.nats = value;
        else if (arg == "--settings") out.settings = value;
        else return false;
    }
    return !out.nats.empty() && !out.settings.empty();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace wren;
    if (argc == 2 && (std::string_view(argv[1]) == "-version" || std::string_view(argv[1]) == "--version")) {
        console::WriteOut(build::VersionLine("configer"));
        return 0;
    }
    Args args;
    if (!parseArgs(argc, argv, args)) {
        console::WriteErr(kUsage);
        return 2;
    }
    auto settings = configer::Settings::Load(args.settings);
    if (!settings) {
        console::Eprintln("configer:", settings.error());
        return 2;
    }
    auto replyers = configer::NewReplyers(**settings);
    // Keeps reconnecting for as long as it runs: a development stack restarts its server.
    auto bus = comm::NewNatsBus2(args.nats, -1, 1, {}, {&replyers[0], &replyers[1], &replyers[2]});
    if (!bus) {
        console::Eprintln("configer:", bus.error());
        return 2;
    }
    (*bus)->Run([&] {
        // Subscriptions reach the server before anyone is told that we serve.
        (void)natsConnection_Flush((*bus)->GetNatsConn());
        console::Println("configer ready");
    });
    return 0;
}
