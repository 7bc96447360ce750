// Ends the way the service does, having first lost a block when asked to ("leak"): at once
// through the quick exit with status 3, or with "wait" at SIGTERM through the termination
// watch (status 1). The sanitizer build's proof that a leak at either end is caught, by the
// exit status and by the end-to-end harness, and that a clean end keeps its status.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "comm/signals.hpp"
#include "util/console.hpp"
#include "util/exit.hpp"

namespace {

// Held only here, then dropped; out of line, so no live frame or register of main's holds it.
void* volatile gBlock = nullptr;

[[gnu::noinline]] void loseBlock() {
    gBlock = std::malloc(64);
    gBlock = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto given = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    if (given("leak")) loseBlock();
    if (given("wait")) {
        const wren::comm::TerminationWatch watch([] {});
        wren::console::Println("waiting");
        wren::console::Flush();
        for (;;) ::pause();
    }
    wren::process::ExitNow(3);
}
