#include <gtest/gtest.h>

#include "log/log.hpp"

// The call forms compile and write without failing.
TEST(LogCalls, Forms) {
    wren::log::Error(wren::Error("id错误"));
    wren::log::Error("a", 1, true);
    wren::log::Errorf("can not open file:{}", std::string("x.yaml"));
    wren::log::Errorf("plain");
    SUCCEED();
}
