#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "comm/chan.hpp"

using namespace wren::comm;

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
    for (int want : {1, 2, 3}) {
        EXPECT_LT(sent.load(), want) << "a send returned before its value was taken";
        EXPECT_EQ(ch.Receive(), want);
    }
    sender.join();
    EXPECT_EQ(sent.load(), 3);
}

// Closing releases a waiting sender (unsent) and a waiting receiver (nothing).
TEST(CommChan, CloseReleasesWaiters) {
    Rendezvous<int> ch;
    std::latch sending(1);
    std::thread sender([&] {
        sending.count_down();
        EXPECT_FALSE(ch.Send(1));
    });
    sending.wait();
    ch.Close();
    sender.join();
    EXPECT_EQ(ch.Receive(), std::nullopt);
}
