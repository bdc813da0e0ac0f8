/*
 * Work is posted from another thread before run(): a, b and c run in order, c despite the stop
 * inside b, status 3 beats the later 4, and the hour-delayed work is dropped.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent/EventLoop.h"

namespace varnel::app {
namespace {

TEST(EventLoopTest, RunsPostedWorkInOrderAndWhatWasPostedBeforeTheStop) {
    EventLoop loop;
    std::string ran;
    loop.postAfter(std::chrono::hours(1), [&] { ran += "late "; });
    std::thread channel([&] {
        loop.post([&] { ran += "a "; });
        loop.post([&] {
            ran += "b ";
            loop.stop(3);
            loop.stop(4);
        });
        loop.post([&] { ran += "c"; });
    });
    channel.join();
    EXPECT_EQ(loop.run(), 3);
    EXPECT_EQ(ran, "a b c");
}

}  // namespace
}  // namespace varnel::app
