// Round trips to the configuration service on loopback: RequestConfig (the enveloped
// request: bus lock, JSON body, envelope and Result decoding) beside bare nats.c requests
// with the same body on the same connection, interleaved in one run.
//   bench_bus_request [rounds]      (starts its own nats-server and build/configer)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.hpp"
#include "comm/nats.hpp"
#include "comm/nats_config.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wren;
using bench::Child;

struct Stats {
    double p50, p99, mean;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;
    const auto dir = std::filesystem::temp_directory_path() / ("wren-bench-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto settings = dir / "configer.json";
    std::ofstream(settings) << R"({"bench.key": {"value": "mongodb://127.0.0.1:27017/bench?", "devValue": ""}})";

    const int port = bench::FreePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    Child nats({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto configerPath = std::filesystem::path(argv[0]).parent_path() / "configer";
    Child configer({configerPath.string(), "--nats", url, "--settings", settings.string()});

    std::shared_ptr<comm::NatsBus> bus;
    for (int i = 0; i < 100 && !bus; ++i) {
        if (auto b = comm::NewNatsBus(url, -1, 1, {})) bus = *b;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!bus) {
        std::fprintf(stderr, "no nats-server at %s\n", url.c_str());
        return 1;
    }
    while (!bus->RequestConfig("bench.key")) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::string body = R"({"Name":"bench.key"})";
    auto bare = [&] {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, bus->GetNatsConn(), "request.configer", body.data(),
                                   static_cast<int>(body.size()), 5000) == NATS_OK) {
            natsMsg_Destroy(reply);
        }
    };
    auto enveloped = [&] { (void)bus->RequestConfig("bench.key"); };

    for (int i = 0; i < 2000; ++i) {
        bare();
        enveloped();
    }
    std::vector<double> bareUs, envUs;
    bareUs.reserve(rounds);
    envUs.reserve(rounds);
    auto timed = [](auto& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    // Blocks of 100 alternate, so both see the same machine load.
    for (int done = 0; done < rounds; done += 100) {
        for (int i = 0; i < 100; ++i) bareUs.push_back(timed(bare));
        for (int i = 0; i < 100; ++i) envUs.push_back(timed(enveloped));
    }
    const Stats b = stats(bareUs), e = stats(envUs);
    // The envelope layer's own work per request, without the wire: body, envelope, Result.
    const std::string reply = R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"mongodb://127.0.0.1:27017/bench?\""})";
    constexpr int kLocal = 200000;
    size_t sink = 0;
    const auto l0 = Clock::now();
    for (int i = 0; i < kLocal; ++i) {
        const comm::JsonValue payload(comm::ReqConfiger{"bench.key"});
        std::string answer;
        (void)comm::DecodeEnvelope(reply, [&](std::string_view r) { return comm::DecodeJsonText(r, answer); });
        sink += payload.Encoded()->size() + answer.size();
    }
    const double localUs = std::chrono::duration<double, std::micro>(Clock::now() - l0).count() / kLocal;
    std::printf("nproc %u, %d round trips each\n", std::thread::hardware_concurrency(), rounds);
    std::printf("bare nats.c request : p50 %7.1f us  p99 %7.1f us  mean %7.1f us\n", b.p50, b.p99, b.mean);
    std::printf("RequestConfig       : p50 %7.1f us  p99 %7.1f us  mean %7.1f us\n", e.p50, e.p99, e.mean);
    std::printf("envelope layer adds : %+.1f %% to the median round trip\n", (e.p50 / b.p50 - 1) * 100);
    std::printf("envelope work alone : %.2f us per request (%zu)\n", localUs, sink % 10);
    bus.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
