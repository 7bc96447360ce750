// Standard output that nobody reads must not hold up requests: console lines queue up to a
// bound, the rest are dropped and counted, and the count is said once the reader catches up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/wren_service.hpp"

namespace wren::e2e {
namespace {

size_t count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Far more access-log lines than the pipe and the console queue hold are answered in time.
TEST(ConsoleStall, RequestsGoOnWhileStdoutIsNotRead) {
    WREN_REQUIRE_STACK();
    auto svc = WrenService::StartWithStdoutPipe("console_stall");
    ASSERT_TRUE(svc) << "wren did not start";

    constexpr int kBatches = 80, kPerBatch = 250;  // 20,000 lines: over 1 MiB of access log
    std::string batch;
    for (int i = 0; i < kPerBatch; ++i) {
        batch += "GET /no-such-page-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                 (i + 1 == kPerBatch ? "Connection: close\r\n" : "") + "\r\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int b = 0; b < kBatches && std::chrono::steady_clock::now() < deadline; ++b) {
        const std::string answers = HttpClient::Raw("127.0.0.1", svc->Port(), batch, 5000);
        ASSERT_EQ(count(answers, "HTTP/1.1 404"), static_cast<size_t>(kPerBatch)) << "batch " << b;
    }

    // Once read, the output carries the lines that fit and the count of those dropped.
    const std::string out = svc->ReadStdoutPipe(std::chrono::seconds(3));
    EXPECT_NE(out.find("[WREN] console lines dropped while the output was not read:"), std::string::npos);
    const auto after = svc->Http().Get("/no-such-page-after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 404);
    EXPECT_NE(svc->ReadStdoutPipe(std::chrono::seconds(3)).find("/no-such-page-after"), std::string::npos);
}

}  // namespace
}  // namespace wren::e2e
