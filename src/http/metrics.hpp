#pragma once
// The service's metrics, exposed in the Prometheus text format: requests by route
// pattern, method and status; latency by route pattern and method; requests in flight;
// values read at each scrape (queue lengths, reconnections); the process's memory, CPU
// time and open descriptors. Series are labelled by route pattern, never by the raw
// path, so the number of series stays bounded whatever paths clients send.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace wren::http {

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Middleware recording every request that passes it, after the rest of its chain.
    static HandlerFunc Middleware(std::shared_ptr<Metrics> metrics);

    // One finished request. `route` is the matched pattern (empty when none matched)
    // and must outlive this object, as the route table does.
    void Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds took);
    void RequestStarted();
    void RequestEnded();

    // Values read at each scrape, under `name` (a gauge, or a counter that only grows).
    void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);
    // One series of a labelled gauge; series of one name share their help text.
    void AddGauge(const std::string& name, const std::string& help, const std::map<std::string, std::string>& labels,
                  std::function<double()> read);
    void AddCounter(const std::string& name, const std::string& help, std::function<double()> read);

    // The exposition text of every series.
    std::string Scrape();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The content type of the exposition text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace wren::http
