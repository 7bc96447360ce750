// Throughput of the bus's publishing and stream consuming beside bare nats.c loops doing
// the same on the same connection, interleaved in one run:
//   - Publish against natsConnection_Publish (128-byte messages, nobody subscribed);
//   - a WatchStream consumer whose Cb2 acknowledges each message against a loop of
//     natsSubscription_Fetch(1) and natsMsg_Ack, each draining a stream of its own.
// The watcher's console lines go to /dev/null while it runs.
//   bench_bus_stream [publishes] [stream messages]      (starts its own nats-server -js)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.hpp"
#include "comm/nats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wren;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Standard output sent to /dev/null for the life of the value.
struct Quiet {
    int saved = ::dup(1);
    Quiet() {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet() {
        ::dup2(saved, 1);
        ::close(saved);
    }
};

void fill(comm::NatsBus& bus, const std::string& stream, int n, const std::string& payload) {
    const Quiet quiet;
    (void)bus.CreateStream(stream, stream + ".t");
    auto js = bus.JetStream();
    const std::string topic = stream + ".t";
    for (int i = 0; i < n; ++i) {
        while (js_PublishAsync(js->get(), topic.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr) !=
               NATS_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    (void)js_PublishAsyncComplete(js->get(), &po);
}

// A round that cannot finish (the server gone, say) ends here with what it got.
constexpr auto kRoundLimit = std::chrono::seconds(120);

double bareConsume(comm::NatsBus& bus, const std::string& stream, int n) {
    const auto t0 = Clock::now();
    auto js = bus.JetStream();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    natsSubscription* raw = nullptr;
    if (js_PullSubscribe(&raw, js->get(), (stream + ".t").c_str(), "bare", nullptr, &so, nullptr) != NATS_OK) return 0;
    const comm::NatsSubPtr sub(raw);
    int got = 0;
    while (got < n && Clock::now() - t0 < kRoundLimit) {
        comm::NatsMsgBatch batch;
        if (natsSubscription_Fetch(&batch.list, sub.get(), 1, 5000, nullptr) != NATS_OK) continue;
        for (int i = 0; i < batch.list.Count; ++i, ++got) natsMsg_Ack(batch.list.Msgs[i], nullptr);
    }
    return got / seconds(t0);
}

double watcherConsume(comm::NatsBus& bus, const std::string& stream, int n) {
    const comm::Ctx term = comm::NewCtx(), conn = comm::NewCtx();
    int got = 0;
    comm::NatsStreamWather w{
        .Stream = stream, .Topic = stream + ".t", .Queue = "watch", .Cb2 = [&](const comm::NatsMsg& m) {
            (void)m.Ack();
            if (++got == n) conn->Fire();
        }};
    const Quiet quiet;
    const auto t0 = Clock::now();
    std::thread limit([&] {
        if (!term->WaitFor(kRoundLimit)) conn->Fire();
    });
    (void)bus.WatchStream(term, conn, &w);
    const double rate = got / seconds(t0);
    term->Fire();
    limit.join();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int publishes = argc > 1 ? std::max(10000, std::atoi(argv[1])) : 2'000'000;
    const int streamMsgs = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 20'000;
    const auto dir = std::filesystem::temp_directory_path() / ("wren-bench-stream-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const int port = bench::FreePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    bench::Child nats({"nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", dir.string()});

    std::shared_ptr<comm::NatsBus> bus;
    for (int i = 0; i < 100 && !bus; ++i) {
        const Quiet quiet;
        if (auto b = comm::NewNatsBus(url, -1, 1, {})) bus = *b;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!bus) {
        std::fprintf(stderr, "no nats-server at %s\n", url.c_str());
        return 1;
    }
    const std::string payload(128, 'x');
    const std::string topic = "bench.publish";
    natsConnection* nc = bus->GetNatsConn();

    auto barePublish = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < publishes; ++i)
            natsConnection_Publish(nc, topic.c_str(), payload.data(), static_cast<int>(payload.size()));
        natsConnection_FlushTimeout(nc, 30000);
        return publishes / seconds(t0);
    };
    auto busPublish = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < publishes; ++i) (void)bus->Publish(topic, payload);
        natsConnection_FlushTimeout(nc, 30000);
        return publishes / seconds(t0);
    };
    constexpr int kRounds = 5;
    std::vector<double> bareP, busP, bareS, busS;
    for (int r = 0; r < kRounds; ++r) {
        bareP.push_back(barePublish());
        busP.push_back(busPublish());
    }
    for (int r = 0; r < 3; ++r) {
        const std::string bareStream = "bare" + std::to_string(r), busStream = "watch" + std::to_string(r);
        fill(*bus, bareStream, streamMsgs, payload);
        fill(*bus, busStream, streamMsgs, payload);
        bareS.push_back(bareConsume(*bus, bareStream, streamMsgs));
        busS.push_back(watcherConsume(*bus, busStream, streamMsgs));
    }
    const double bp = median(bareP), up = median(busP), bs = median(bareS), us = median(busS);
    std::printf("nproc %u; medians of %d publish rounds of %d and 3 stream rounds of %d messages\n",
                std::thread::hardware_concurrency(), kRounds, publishes, streamMsgs);
    std::printf("bare natsConnection_Publish : %10.0f msg/s\n", bp);
    std::printf("NatsBus::Publish            : %10.0f msg/s  (%.2fx)\n", up, up / bp);
    std::printf("bare Fetch(1) + Ack loop    : %10.0f msg/s\n", bs);
    std::printf("WatchStream, acking Cb2     : %10.0f msg/s  (%.2fx)\n", us, us / bs);
    {
        const Quiet quiet;
        bus.reset();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
