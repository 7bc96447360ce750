// In a build under AddressSanitizer the harness fails the test whose child leaked.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/exit.hpp"

using namespace std::chrono_literals;
using wren::e2e::Process;
using wren::e2e::ProcOptions;

namespace {

#if defined(__SANITIZE_ADDRESS__)
const char* const kLeakReport = "LeakSanitizer: detected memory leaks";

// The sanitizer's own leak settings, whatever the caller's environment says.
ProcOptions probe(std::vector<std::string> args) {
    return {.binary = std::string(WREN_BINARY_DIR) + "/wren_leak_probe",
            .args = std::move(args),
            .env = {{"LSAN_OPTIONS", ""}}};
}

// The probe waiting for SIGTERM, as a test's wren waits until the test ends.
void startAndEnd(std::vector<std::string> args) {
    auto p = Process::Start(probe(std::move(args)));
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(p->WaitForOutput("waiting", 20s)) << p->Stderr();
}
#endif

TEST(LeakCheck, AChildThatLeakedFailsTheTest) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only a build under AddressSanitizer looks for leaks";
#else
    // Ended by the harness at the end of the test (SIGTERM, the termination watch's exit).
    EXPECT_NONFATAL_FAILURE(startAndEnd({"leak", "wait"}), kLeakReport);
    // Ended by itself through the quick exit: the status is LeakSanitizer's.
    EXPECT_NONFATAL_FAILURE(
        {
            auto r = wren::e2e::RunProcess(probe({"leak"}), 20s);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->exitCode, wren::process::kLeakStatus);
        },
        kLeakReport);
#endif
}

TEST(LeakCheck, AChildWithoutLeaksEndsAsItWould) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only a build under AddressSanitizer looks for leaks";
#else
    // At SIGTERM from the harness: nothing reported.
    startAndEnd({"wait"});
    // Through the quick exit: its own status, nothing on standard error.
    auto r = wren::e2e::RunProcess(probe({}), 20s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->err, "");
#endif
}

}  // namespace
