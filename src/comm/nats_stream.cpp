/*
 * Helpers for stream watchers that work without contacting the server: the wait between failed
 * tries, the settings of a new stream, and the splitting of an address into stream, topic and
 * consumer.
 */
#include "comm/nats_stream.hpp"

#include <algorithm>
#include <vector>

namespace wren::comm {

std::chrono::milliseconds WatcherRetryDelay(int failuresInRow) {
    if (failuresInRow <= 0) return std::chrono::milliseconds(0);
    auto d = kWatcherRetryFirst;
    // Failures 1, 2 and 3 give 500, 1000 and 2000 ms; the seventh reaches 32000 and is cut to
    // 30000. Stopping at the cap also keeps a long run of failures from overflowing.
    for (int i = 1; i < failuresInRow && d < kWatcherRetryCap; ++i) d *= 2;
    return std::min(d, kWatcherRetryCap);
}

void FillStreamConfig(jsStreamConfig& cfg, const std::string& name, const char* const* subject, int64_t replicas) {
    jsStreamConfig_Init(&cfg);
    // The configuration borrows these pointers, so name and the subject array must outlive its
    // use.
    cfg.Name = name.c_str();
    cfg.Subjects = const_cast<const char**>(subject);
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = std::max<int64_t>(replicas, 1);
}

Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t hash = streamAndTopic.find('#', from);
        parts.push_back(streamAndTopic.substr(from, hash == std::string_view::npos ? hash : hash - from));
        if (hash == std::string_view::npos) break;
        from = hash + 1;
    }
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return Fail(std::string(kBadStreamAddress));
    StreamAddress a{std::string(parts[0]), std::string(parts[1]), {}};
    if (parts.size() > 2) {
        a.Consumer = parts[2];
    } else {
        a.Consumer = a.Topic;
        // Consumer names may not contain dots, so "orders#a.b" gives the consumer "a-b-queue".
        std::replace(a.Consumer.begin(), a.Consumer.end(), '.', '-');
        a.Consumer += "-queue";
    }
    return a;
}

}  // namespace wren::comm
