/*
 * Tests SerialQueue: sync returns results, async work runs in order off the caller's thread, sync
 * waits for earlier async work, work from several threads never overlaps, isCurrent follows
 * nesting, and a debug-build sync onto the running queue aborts.
 */
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace varnel {
namespace {

TEST(SerialQueueTest, SyncReturnsTheResultOfTheWork) {
    SerialQueue queue("testQueue", QueuePriority::background);
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_EQ(queue.sync([] { return std::string("text"); }), "text");
    int touched = 0;
    queue.sync([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(queue.label(), "testQueue");
}

TEST(SerialQueueTest, AsyncWorkRunsInSubmissionOrderOffTheCallersThread) {
    std::vector<int> order;
    std::thread::id worker;
    {
        SerialQueue queue("testQueue", QueuePriority::defaultClass);
        for (int i = 0; i < 500; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                worker = std::this_thread::get_id();
            });
        }
    }  // the destructor waits for the queued work
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(order[i], i);
    }
    // worker was set inside the async work, showing that it ran on the queue's own thread.
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncRunsAfterTheAsyncWorkSubmittedBeforeIt) {
    SerialQueue queue("testQueue", QueuePriority::defaultClass);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> seen;
    queue.async([&] {
        // The first async work blocks until released, so the sync is submitted while both async
        // pieces are still pending.
        released.wait();
        seen.push_back(1);
    });
    queue.async([&] { seen.push_back(2); });
    // The sync must run on another thread because it blocks until the release below; the result
    // {1, 2} shows it ran after both async pieces.
    auto syncResult =
        std::async(std::launch::async, [&] { return queue.sync([&] { return seen; }); });
    release.set_value();
    EXPECT_EQ(syncResult.get(), (std::vector<int>{1, 2}));
}

TEST(SerialQueueTest, WorkOfOneQueueNeverOverlaps) {
    SerialQueue queue("testQueue", QueuePriority::background);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long counter = 0;  // guarded by the queue alone
    auto work = [&] {
        // A nonzero count before the increment means another piece of work was inside at the same
        // moment.
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        ++counter;
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 3 == 0) {
                    queue.async(work);
                } else {
                    queue.sync(work);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Its ticket comes after every async work submitted by the joined threads, so all of it has
    // run; 4 threads times 2000 gives 8000.
    queue.sync([] {});
    EXPECT_EQ(queue.sync([&] { return counter; }), 8000);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, KnowsWhenItsWorkIsRunning) {
    SerialQueue first("first", QueuePriority::background);
    SerialQueue second("second", QueuePriority::background);
    EXPECT_FALSE(first.isCurrent());
    first.sync([&] {
        EXPECT_TRUE(first.isCurrent());
        EXPECT_FALSE(second.isCurrent());
        // A nested sync onto a different queue is allowed, and both queues report current inside
        // it.
        second.sync([&] { EXPECT_TRUE(first.isCurrent() && second.isCurrent()); });
    });
    std::promise<bool> onWorker;
    first.async([&] { onWorker.set_value(first.isCurrent()); });
    EXPECT_TRUE(onWorker.get_future().get());
}

#ifndef NDEBUG
TEST(SerialQueueDeathTest, SyncOntoTheQueueItIsRunningOnIsCaught) {
    // The check exists only in debug builds, so this test is compiled under the same condition.
    EXPECT_DEATH(
        {
            SerialQueue queue("inboundRulesQueue", QueuePriority::background);
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync onto \"inboundRulesQueue\" from work already running on it");
}
#endif

}  // namespace
}  // namespace varnel
