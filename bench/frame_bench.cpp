// Costs of the application frame's hot paths: one log record into the rolling file, one
// start-up record with its stack trace, and decoding a typical configuration file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "../tests/support/temp_dir.hpp"
#include "conf/decode.hpp"
#include "log/logger.hpp"
#include "log/rolling.hpp"

namespace {

// The locals go in reverse order, so dir, declared first, outlives the logger and the file open
// inside it. The sink lambda holds its own shared_ptr to the file.
void BM_ConfiguredRecordToFile(benchmark::State& state) {
    wren::test::TempDir dir;
    auto file = std::make_shared<wren::log::RollingFile>(wren::log::RollingOptions{.path = (dir / "app.log").string()});
    const auto logger = wren::log::Logger::Configured("wren", {[file](std::string_view r) { return file->Write(r); }});
    const auto here = std::source_location::current();
    // The source location is taken once above, so the loop times the record alone: its text mixes
    // ASCII and three-byte UTF-8.
    for (auto _ : state) logger->Write("error", "[id错误]", here);
}
BENCHMARK(BM_ConfiguredRecordToFile);

// The sink drops whatever it gets and reports a default Status, so no disk is involved; the loop
// calls Encode directly, and DoNotOptimize keeps its result from being discarded as unused.
void BM_StartupRecordEncode(benchmark::State& state) {
    const auto logger = wren::log::Logger::Startup([](std::string_view) { return wren::Status{}; });
    const auto here = std::source_location::current();
    for (auto _ : state) benchmark::DoNotOptimize(logger->Encode("error", "can not open file:./app.yaml", here));
}
BENCHMARK(BM_StartupRecordEncode);

void BM_DecodeAppConf(benchmark::State& state) {
    // Built once, outside the timed loop.
    const std::string yaml = R"(
name: wren
version: v1
isRelease: false
publicBaseUrl: https://cdn.example.com/
jwt: {realm: wren, key: k, timeoutHour: 24}
log: {fileName: ./logs/app.log, level: -1, serviceName: wren}
port: 8080
configer: {mongo: mongo.wren, redis: redis.wren}
nats: {url: 'nats://127.0.0.1:4222', maxReconnect: -1, reconnDelaySecond: 2}
obs: {bucket: b, accessKeyId: ak, secrateKey: sk, endpoint: obs.example.com}
)";
    for (auto _ : state) benchmark::DoNotOptimize(wren::conf::DecodeAppConf(yaml));
}
BENCHMARK(BM_DecodeAppConf);

}  // namespace

BENCHMARK_MAIN();
