/*
 * Checks the report's wording and order, that additions from several threads all land, and that a
 * StageTimer adds to the shared process counters.
 */
#include "platform/dispatch/StageCounters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnel {
namespace {

using std::chrono::microseconds;

TEST(StageCountersTest, ReportsEachStageThatRanWithItsMeanTime) {
    StageCounters counters;
    // A fresh instance has no runs in any stage, so only the fallback text follows the prefix.
    EXPECT_EQ(counters.report(), "Flow stages: no flows yet");
    counters.add(FlowStage::packetParse, microseconds(1));
    counters.add(FlowStage::packetParse, microseconds(2));
    counters.add(FlowStage::decision, std::chrono::nanoseconds(300));
    // packet parse: 1000 + 2000 ns over 2 runs gives 1.5 us; decision: 300 ns over 1 run gives 0.3
    // us; stages that did not run are left out.
    EXPECT_EQ(counters.report(), "Flow stages: packet parse 2 x 1.5 us; decision 1 x 0.3 us");
}

TEST(StageCountersTest, CountsFromManyThreadsAddUp) {
    StageCounters counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counters.add(FlowStage::verdict, microseconds(1));
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 4 threads times 1000 additions each; a lost relaxed increment would show here.
    EXPECT_EQ(counters.count(FlowStage::verdict), 4000u);
    EXPECT_EQ(counters.total(FlowStage::verdict), microseconds(4000));
}

TEST(StageCountersTest, TimerAddsToTheProcessCounters) {
    // The process counters are shared by every test in the binary, so only the increase is
    // checked.
    const uint64_t before = StageCounters::process().count(FlowStage::owner);
    { StageTimer timer(FlowStage::owner); }
    EXPECT_EQ(StageCounters::process().count(FlowStage::owner), before + 1);
}

}  // namespace
}  // namespace varnel
