#pragma once
// gtest's capture of standard output, read once the console printer has written what was
// queued: it writes on a thread of its own, so a line may still be waiting when the code
// under test returns.
#include <gtest/gtest.h>

#include <string>

#include "util/console.hpp"

namespace wren::test {

inline std::string CapturedStdout() {
    wren::console::Flush();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace wren::test
