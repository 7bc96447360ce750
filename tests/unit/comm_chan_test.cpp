#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/chan.hpp"

using namespace wren::comm;
using namespace std::chrono_literals;

// A send returns only after the receiver took the value; values arrive in order.
TEST(CommChan, SendWaitsForReceiver) {
    Rendezvous<int> ch;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int v : {1, 2, 3}) {
            ch.Send(v);
            ++sent;
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 0);
    for (int want : {1, 2, 3}) EXPECT_EQ(ch.Receive(), want);
    sender.join();
    EXPECT_EQ(sent.load(), 3);
}

// Closing releases a waiting sender (unsent) and a waiting receiver (nothing).
TEST(CommChan, CloseReleasesWaiters) {
    Rendezvous<int> ch;
    std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
    std::this_thread::sleep_for(20ms);
    ch.Close();
    sender.join();
    EXPECT_EQ(ch.Receive(), std::nullopt);
}
