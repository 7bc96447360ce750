/*
 * Counts and times HTTP requests in a Prometheus registry and renders that registry as text on
 * demand. The middleware wraps the rest of the handler chain and hands route, method, status and
 * elapsed time to Record, which finds the matching series through a cache and updates it. Scrape
 * takes the other path: it refreshes the process figures and the registered callbacks, then
 * serializes the whole registry. The two paths use separate locks, one for the series cache and
 * one for scrapes and the list of callbacks, so recording a request does not wait for a running
 * scrape.
 */
#include "http/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "util/build_info.hpp"

namespace wren::http {
namespace {

namespace prom = prometheus;

// Methods outside this list share one label value, as any text may be sent as a method.
constexpr std::array<std::string_view, 9> kMethods = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                      "PATCH", "OPTIONS", "CONNECT", "TRACE"};
constexpr std::string_view kOtherMethod = "OTHER";
constexpr std::string_view kUnmatched = "unmatched";

size_t methodIndex(std::string_view m) {
    for (size_t i = 0; i < kMethods.size(); ++i)
        if (kMethods[i] == m) return i;
    // One past the last index stands for every unlisted method; find turns it into kOtherMethod,
    // so made-up methods cannot add series without bound.
    return kMethods.size();
}

// A series is found by the route pattern's address (patterns live in the route table),
// the method's index and the status: no text is hashed or copied per request.
struct SeriesKey {
    // Compared by address, not by text, so the characters must stay in place as long as the cache
    // does. The same text at two addresses makes two cache entries, but both lead to the same
    // metric, since a family returns its existing metric for equal labels.
    const char* route;
    uint32_t method;
    int32_t status;
    bool operator==(const SeriesKey&) const = default;
};
struct SeriesKeyHash {
    size_t operator()(const SeriesKey& k) const {
        const auto r = reinterpret_cast<uintptr_t>(k.route);
        // Puts the method in the top byte and the status from bit 40 up, mostly clear of the
        // address bits: POST (index 2) with 404 mixes in 2<<56 and 404<<40. Where bits do overlap,
        // the cost is only a collision, as equality compares all three fields.
        return std::hash<uint64_t>()(r ^ (uint64_t(k.method) << 56) ^ (uint64_t(uint32_t(k.status)) << 40));
    }
};
// Both pointers refer to metrics owned by the registry's families; nothing here removes a metric,
// so they hold as long as the registry.
struct Series {
    prom::Counter* requests;
    prom::Histogram* latency;
};

// Latency buckets in seconds: from half a millisecond (a cached answer) to ten seconds.
const prom::Histogram::BucketBoundaries& latencyBuckets() {
    static const prom::Histogram::BucketBoundaries b = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    return b;
}

// A figure that cannot be read keeps its zero: sample() then shows 0 for a gauge and leaves the
// CPU counter as it was.
struct ProcessSample {
    double residentBytes = 0;
    double cpuSeconds = 0;
    double openFds = 0;
    double maxFds = 0;
    double startSeconds = 0;
};

// From /proc: resident pages (statm), CPU ticks and start ticks (stat), open descriptors.
ProcessSample readProcess() {
    ProcessSample s;
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (std::ifstream statm("/proc/self/statm"); statm) {
        double size = 0, resident = 0;
        if (statm >> size >> resident) s.residentBytes = resident * page;
    }
    if (std::ifstream stat("/proc/self/stat"); stat) {
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses and may hold blanks.
        const size_t close = text.rfind(')');
        if (close != std::string::npos) {
            std::vector<std::string> f;
            // Skips the parenthesis and the blank after it, so "(a b) S 1" gives f[0] = "S". Text
            // that ends sooner leaves the list empty and the size check below rejects it.
            size_t i = close + 2;
            while (i < text.size()) {
                const size_t j = text.find(' ', i);
                f.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
                if (j == std::string::npos) break;
                i = j + 1;
            }
            // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
            if (f.size() > 19) {
                // An index is the field number less 3, hence 11, 12 and 19. With 100 ticks a
                // second, 250 user and 50 system ticks give 3 seconds.
                s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
                double bootTime = 0;
                std::ifstream boot("/proc/stat");
                for (std::string line; std::getline(boot, line);)
                    if (line.starts_with("btime ")) bootTime = std::stod(line.substr(6));
                // The start is counted in ticks since boot, so boot time is added: 1700000000 plus
                // 5000 ticks at 100 a second gives 1700000050.
                s.startSeconds = bootTime + std::stod(f[19]) / ticks;
            }
        }
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int n = 0;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        s.openFds = n - 1;  // the directory's own descriptor
    }
    if (std::ifstream limits("/proc/self/limits"); limits) {
        for (std::string line; std::getline(limits, line);) {
            if (!line.starts_with("Max open files")) continue;
            // The soft limit comes first on the line, so 1024 is taken from "1024 524288 files". A
            // line without digits ("unlimited") leaves 0.
            const size_t at = line.find_first_of("0123456789");
            if (at != std::string::npos) s.maxFds = std::stod(line.substr(at));
        }
    }
    return s;
}

}  // namespace

struct Metrics::Impl {
    // Must stay the first member: the initializers below register their families in it, and
    // members are built in order of declaration.
    std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
    prom::Family<prom::Counter>& requests = prom::BuildCounter()
                                                .Name("wren_http_requests_total")
                                                .Help("HTTP requests answered, by route pattern, method and status")
                                                .Register(*registry);
    prom::Family<prom::Histogram>& latency = prom::BuildHistogram()
                                                 .Name("wren_http_request_duration_seconds")
                                                 .Help("Time from routing to the end of the handler chain")
                                                 .Register(*registry);
    prom::Gauge& inFlight = prom::BuildGauge()
                                .Name("wren_http_requests_in_flight")
                                .Help("HTTP requests being handled now")
                                .Register(*registry)
                                .Add({});

    // Guards the series map: shared for lookups, exclusive for inserts.
    std::shared_mutex seriesMu;
    // Entries are never erased, and a rehash does not move them, so find() may return a reference
    // that is used after the lock is gone.
    std::unordered_map<SeriesKey, Series, SeriesKeyHash> series;

    // Read at each scrape; one scrape at a time.
    std::mutex scrapeMu;
    // One of the two pointers is set, and it decides how sample() applies the value. The callback
    // runs with scrapeMu held, so it must not call AddGauge, AddCounter or Scrape, which would
    // lock the same mutex again.
    struct Source {
        std::function<double()> read;
        prom::Gauge* gauge = nullptr;
        prom::Counter* counter = nullptr;
    };
    std::vector<Source> sources;
    // Families by name, so that gauges differing only in labels share one.
    std::unordered_map<std::string, prom::Family<prom::Gauge>*> labelled;

    prom::Gauge& resident = gauge("process_resident_memory_bytes", "Resident memory size in bytes");
    prom::Counter& cpu = prom::BuildCounter()
                             .Name("process_cpu_seconds_total")
                             .Help("User and system CPU time spent in seconds")
                             .Register(*registry)
                             .Add({});
    prom::Gauge& openFds = gauge("process_open_fds", "Number of open file descriptors");
    prom::Gauge& maxFds = gauge("process_max_fds", "Maximum number of open file descriptors");
    prom::Gauge& startTime = gauge("process_start_time_seconds",
                                   "Start time of the process since the epoch in seconds");
    // Which build answers: a constant 1 whose labels name it, for dashboards and rollouts.
    prom::Gauge& buildInfo = prom::BuildGauge()
                                 .Name("wren_build_info")
                                 .Help("The version and source revision of this build")
                                 .Register(*registry)
                                 .Add({{"version", std::string(build::Version())},
                                       {"revision", std::string(build::Revision())}});

    prom::Gauge& gauge(const std::string& name, const std::string& help) {
        return prom::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
    }

    Series& find(std::string_view route, std::string_view method, int status) {
        // Gives requests without a route a fixed address as well as a label, so they all share the
        // same keys.
        if (route.empty()) route = kUnmatched;
        const size_t mi = methodIndex(method);
        const SeriesKey key{route.data(), static_cast<uint32_t>(mi), status};
        {
            const std::shared_lock lock(seriesMu);
            if (auto it = series.find(key); it != series.end()) return it->second;
        }
        const std::string m(mi < kMethods.size() ? kMethods[mi] : kOtherMethod);
        const std::string r(route);
        const std::unique_lock lock(seriesMu);
        // Another thread may have added the key between the two locks; try_emplace then finds it
        // and the metrics are not created again.
        auto [it, fresh] = series.try_emplace(key);
        if (fresh) {
            it->second.requests = &requests.Add({{"route", r}, {"method", m}, {"status", std::to_string(status)}});
            // Latency carries no status label: 200 and 404 on one route and method have separate
            // counters but share a histogram.
            it->second.latency = &latency.Add({{"route", r}, {"method", m}}, latencyBuckets());
        }
        return it->second;
    }

    // The caller must hold scrapeMu, which guards the sources and keeps two scrapes from both
    // adding the same difference to a counter.
    void sample() {
        const ProcessSample p = readProcess();
        resident.Set(p.residentBytes);
        // A counter can only be raised, so the difference is added: at 12.5 with a reading of 13.0
        // it grows by 0.5.
        if (p.cpuSeconds > cpu.Value()) cpu.Increment(p.cpuSeconds - cpu.Value());
        openFds.Set(p.openFds);
        maxFds.Set(p.maxFds);
        startTime.Set(p.startSeconds);
        for (auto& s : sources) {
            const double v = s.read();
            if (s.gauge) s.gauge->Set(v);
            // A source that falls back changes nothing until it passes its old high: after 100, a
            // reading of 5 leaves 100.
            if (s.counter && v > s.counter->Value()) s.counter->Increment(v - s.counter->Value());
        }
    }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) { impl_->buildInfo.Set(1); }
Metrics::~Metrics() = default;

// The address of `route` becomes part of a lasting key, so pass a pattern that outlives this
// object, not a temporary string.
void Metrics::Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds took) {
    const Series& s = impl_->find(route, method, status);
    s.requests->Increment();
    s.latency->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::RequestStarted() { impl_->inFlight.Increment(); }
void Metrics::RequestEnded() { impl_->inFlight.Decrement(); }

HandlerFunc Metrics::Middleware(std::shared_ptr<Metrics> metrics) {
    return [m = std::move(metrics)](Context& c) {
        const auto start = std::chrono::steady_clock::now();
        m->RequestStarted();
        // Lowers the in-flight gauge on return and on a throw alike; without it a throwing handler
        // would leave the gauge too high for good.
        struct End {
            Metrics* m;
            ~End() { m->RequestEnded(); }
        } end{m.get()};
        try {
            c.Next();
        } catch (...) {
            // The fault recovery before this step answers it.
            m->Record(c.RoutePattern(), c.Method(), 500, std::chrono::steady_clock::now() - start);
            throw;
        }
        m->Record(c.RoutePattern(), c.Method(), c.ResponseStatus(), std::chrono::steady_clock::now() - start);
    };
}

void Metrics::AddGauge(const std::string& name, const std::string& help, std::function<double()> read) {
    const std::lock_guard lock(impl_->scrapeMu);
    impl_->sources.push_back({std::move(read), &impl_->gauge(name, help), nullptr});
}

void Metrics::AddGauge(const std::string& name, const std::string& help,
                       const std::map<std::string, std::string>& labels, std::function<double()> read) {
    const std::lock_guard lock(impl_->scrapeMu);
    // The first call for a name registers the family and its help text; later calls add a gauge
    // with their own labels to it and their help is ignored.
    auto [it, fresh] = impl_->labelled.try_emplace(name, nullptr);
    if (fresh) it->second = &prom::BuildGauge().Name(name).Help(help).Register(*impl_->registry);
    impl_->sources.push_back({std::move(read), &it->second->Add(labels), nullptr});
}

// `read` must give a running total, not the change since the last scrape.
void Metrics::AddCounter(const std::string& name, const std::string& help, std::function<double()> read) {
    const std::lock_guard lock(impl_->scrapeMu);
    auto& c = prom::BuildCounter().Name(name).Help(help).Register(*impl_->registry).Add({});
    impl_->sources.push_back({std::move(read), nullptr, &c});
}

std::string Metrics::Scrape() {
    const std::lock_guard lock(impl_->scrapeMu);
    impl_->sample();
    return prom::TextSerializer().Serialize(impl_->registry->Collect());
}

}  // namespace wren::http
