/*
 * Checks that OncePerFlowRecords asks the table once per process within a flow and forgets at the
 * end of the outermost scope. It also checks that the table is asked again past the kept entries
 * and from another thread.
 */
#include "platform/process/ProcessRecords.h"

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// A table that counts how often each process is asked about.
class CountingTable final : public ProcessRecords {
  public:
    // Counts every call. pid 404 is unknown, and any other pid has start time pid * 10.
    std::optional<ProcessRecord> lookup(int32_t pid) const override {
        ++asked[pid];
        if (pid == 404) return std::nullopt;
        return ProcessRecord{static_cast<uint64_t>(pid) * 10, {}, 0};
    }
    mutable std::map<int32_t, int> asked;
};

TEST(OncePerFlowRecordsTest, AFlowAsksTheTableOnceAboutEachProcess) {
    auto table = std::make_shared<CountingTable>();
    OncePerFlowRecords records(table);
    {
        OncePerFlowRecords::FlowScope flow;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(records.lookup(7));
            EXPECT_EQ(records.lookup(7)->startTime, 70u);
            EXPECT_FALSE(records.lookup(404)) << "a process the table does not know stays unknown";
            OncePerFlowRecords::FlowScope nested;
            EXPECT_TRUE(records.lookup(8));
        }
        // Across three rounds and the nested scopes, each pid reached the table once, the unknown
        // 404 too.
        EXPECT_EQ(table->asked, (std::map<int32_t, int>{{7, 1}, {8, 1}, {404, 1}}));
    }
    records.lookup(7);
    {
        OncePerFlowRecords::FlowScope nextFlow;
        records.lookup(7);
    }
    // Once in the first flow, once outside any flow, and once in the next flow.
    EXPECT_EQ(table->asked[7], 3) << "outside a flow, and in the next flow, the table is asked";
}

TEST(OncePerFlowRecordsTest, MoreProcessesThanItKeepsAndOtherThreadsAskTheTable) {
    auto table = std::make_shared<CountingTable>();
    OncePerFlowRecords records(table);
    OncePerFlowRecords::FlowScope flow;
    for (int round = 0; round < 2; ++round) {
        for (int32_t pid = 1; pid <= 6; ++pid) EXPECT_EQ(records.lookup(pid)->startTime, pid * 10u);
    }
    for (int32_t pid = 1; pid <= 6; ++pid) EXPECT_GE(table->asked[pid], 1);
    EXPECT_EQ(table->asked[1], 1) << "the first ones are kept";
    // Four entries fit, so pids 1 to 4 are kept, while 5 and 6 go to the table in both rounds.
    EXPECT_EQ(table->asked[6], 2) << "beyond room, the table is asked again";

    std::thread other([&] { records.lookup(1); });
    other.join();
    // The memory is kept per thread, so the other thread has no flow open.
    EXPECT_EQ(table->asked[1], 2) << "another thread outside a flow asks the table";
}

}  // namespace
}  // namespace varnel
