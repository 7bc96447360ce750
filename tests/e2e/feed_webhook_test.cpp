// Webhooks through the real service and JetStream, to a receiver in the test: a delivery
// refused at first is tried again and arrives once, signed; one never accepted becomes a
// dead letter with its last error, which the CLI lists and sends again; with two copies each
// event is delivered by one of them, in order per record.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "../support/temp_dir.hpp"
#include "relay/webhooks.hpp"
#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;
using nlohmann::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr const char* kSecret = "whsec_c2VjcmV0LWtleS1vZi10aGUtdGVzdA==";

struct Received {
    std::string id, timestamp, signature, body;
};

// A webhook endpoint on loopback: answers each delivery with the status `answer` gives for
// it (counted from 1) and keeps what it got.
class Receiver {
public:
    explicit Receiver(std::function<int(int)> answer)
        : answer_(std::move(answer)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        stop_ = true;
        beast::error_code ec;
        // A connection of our own wakes the blocking accept.
        net::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string Url() const { return fmt::format("http://127.0.0.1:{}/hook", acceptor_.local_endpoint().port()); }
    std::vector<Received> Got() {
        std::lock_guard lock(mu_);
        return got_;
    }
    int Tries() {
        std::lock_guard lock(mu_);
        return tries_;
    }
    // Polls until `done` holds for what arrived (at most 30 s).
    std::vector<Received> Until(const std::function<bool(const std::vector<Received>&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done(Got()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return Got();
    }

private:
    void serve() {
        while (!stop_) {
            net::ip::tcp::socket s(io_);
            beast::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) continue;
            beast::flat_buffer buf;
            bhttp::request<bhttp::string_body> req;
            bhttp::read(s, buf, req, ec);
            if (ec) continue;
            int status;
            {
                std::lock_guard lock(mu_);
                status = answer_(++tries_);
                if (status < 300)
                    got_.push_back({std::string(req["webhook-id"]), std::string(req["webhook-timestamp"]),
                                    std::string(req["webhook-signature"]), req.body()});
            }
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
            res.body() = "ok";
            res.prepare_payload();
            bhttp::write(s, res, ec);
        }
    }

    std::function<int(int)> answer_;
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    int tries_ = 0;
    std::vector<Received> got_;
    std::thread thread_;
};

// A service whose feed and webhooks are the test's own.
struct Hooked {
    wren::test::TempDir dir;
    std::string stream = UniqueName("HOOK");
    std::string subject = UniqueName("hookt");
    std::string dead = UniqueName("HOOKDEAD");

    std::string Yaml(const std::string& url, int retrySecond) {
        dir.Write(
            "hooks.json",
            json({{"endpoints",
                   {{{"name", "site"}, {"url", url}, {"subjects", {subject + ".category.*"}}, {"secret", kSecret}}}}})
                .dump());
        return fmt::format(
            "feed: {{enabled: true, stream: {}, subject: {}}}\n"
            "webhooks: {{file: '{}', retrySecond: {}, backoffFirstMillis: 50, backoffCapSecond: 1, "
            "deadStream: {}, deadSubject: {}}}\n",
            stream, subject, (dir.Path() / "hooks.json").string(), retrySecond, dead, dead + ".letters");
    }
};

// The JSON lines of the CLI's output (the bus client prints its own lines too).
std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    for (size_t from = 0; from < out.size();) {
        const size_t end = std::min(out.find('\n', from), out.size());
        if (out[from] == '{') lines.push_back(json::parse(out.substr(from, end - from)));
        from = end + 1;
    }
    return lines;
}

std::string created(WrenService& svc, const std::string& body) {
    const auto r = svc.PostAsEditor("/category/create", body);
    const json j = r ? json::parse(r->body, nullptr, false) : json();
    return j.is_object() && j["result"].is_string() ? j["result"].get<std::string>() : "";
}

// The receiver's check of a delivery, as the Standard Webhooks convention has it.
bool signatureValid(const Received& r) {
    return r.signature == wren::relay::WebhookSignature(kSecret, r.id, std::stoll(r.timestamp), r.body);
}

}  // namespace

// Refused twice, then accepted: delivered once, with a valid signature and the event's id;
// an event outside the endpoint's subjects is not sent.
TEST(Webhooks, RetriedUntilAcceptedThenDeliveredOnce) {
    Receiver receiver([](int n) { return n <= 2 ? 503 : 200; });
    Hooked h;
    WREN_START_SERVICE(svc, "hook_retry", WrenExtras{.yaml = h.Yaml(receiver.Url(), 3600)});
    const std::string id = created(svc, R"({"name":"hooked"})");
    ASSERT_FALSE(id.empty());
    svc.PostAsEditor("/banner/create", R"({"name":"not wanted"})");
    const auto got = receiver.Until([](const auto& g) { return !g.empty(); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(receiver.Tries(), 3);
    EXPECT_TRUE(signatureValid(got[0])) << got[0].signature;
    const json event = json::parse(got[0].body);
    EXPECT_EQ(event["recordId"], id);
    EXPECT_EQ(got[0].id, event["id"]);
    // A second event comes after the first: nothing else was sent meanwhile.
    const std::string next = created(svc, R"({"name":"next"})");
    const auto both = receiver.Until([](const auto& g) { return g.size() >= 2; });
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(json::parse(both[1].body)["recordId"], next);
}

// Never accepted: after the retry time the event is a dead letter with the last error; the
// CLI lists it and, once the endpoint accepts, sends it again and drops it.
TEST(Webhooks, DeadLetterAfterTheRetryTimeThenResent) {
    std::atomic<bool> accept{false};
    Receiver receiver([&](int) { return accept ? 200 : 500; });
    Hooked h;
    const std::string yaml = h.Yaml(receiver.Url(), 1);
    WREN_START_SERVICE(svc, "hook_dead", WrenExtras{.yaml = yaml});
    const std::string id = created(svc, R"({"name":"doomed"})");
    ASSERT_FALSE(id.empty());

    const auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-conf", svc.ConfPath().string()});
        auto r = RunProcess({.binary = std::string(WREN_BINARY_DIR) + "/wren-webhooks", .args = args}, 20s);
        EXPECT_TRUE(r);
        return r ? *r : ProcResult{};
    };
    json letter;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (letter.is_null() && std::chrono::steady_clock::now() < until) {
        const ProcResult listed = cli({"list"});
        const auto lines = jsonLines(listed.out);
        if (listed.exitCode == 0 && !lines.empty()) letter = lines[0];
        else std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(letter.is_object());
    EXPECT_EQ(letter["endpoint"], "site");
    EXPECT_EQ(letter["error"], "HTTP status 500");
    EXPECT_GE(letter["attempts"].get<int>(), 2);
    EXPECT_TRUE(receiver.Got().empty());

    accept = true;
    const ProcResult resent = cli({"resend", std::to_string(letter["sequence"].get<uint64_t>())});
    EXPECT_EQ(resent.exitCode, 0) << resent.err;
    const auto got = receiver.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0].body)["recordId"], id);
    EXPECT_TRUE(signatureValid(got[0]));
    EXPECT_TRUE(jsonLines(cli({"list"}).out).empty());
}

// Two copies share the endpoint's consumer: every event is delivered once, by one copy, and
// a record's events arrive in the order of its writes.
TEST(Webhooks, TwoCopiesDeliverEachEventOnce) {
    Receiver receiver([](int) { return 200; });
    Hooked h;
    const std::string yaml = h.Yaml(receiver.Url(), 3600);
    WREN_START_SERVICE(one, "hook_two", WrenExtras{.yaml = yaml});
    auto other = WrenService::StartBeside(one, {.yaml = yaml});
    ASSERT_TRUE(other);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        WrenService& copy = i % 2 ? *other : one;
        const std::string id = created(copy, fmt::format(R"({{"name":"c{}"}})", i));
        ASSERT_FALSE(id.empty());
        ids.push_back(id);
        for (int v = 0; v < 3; ++v)
            copy.PostAsEditor("/category/update", fmt::format(R"({{"_id":"{}","sort":{}}})", id, v + 1));
    }
    const size_t want = ids.size() * 4;
    const auto got = receiver.Until([&](const auto& g) { return g.size() >= want; });
    ASSERT_EQ(got.size(), want);
    std::map<std::string, int> deliveries;
    std::map<std::string, std::vector<std::string>> perRecord;
    for (const auto& r : got) {
        ++deliveries[r.id];
        const json e = json::parse(r.body);
        perRecord[e["recordId"]].push_back(e["op"] == "create" ? "create"
                                                               : std::to_string(e["record"]["sort"].get<int>()));
    }
    EXPECT_EQ(deliveries.size(), want) << "each event once";
    for (const auto& id : ids) EXPECT_EQ(perRecord[id], (std::vector<std::string>{"create", "1", "2", "3"})) << id;
}
