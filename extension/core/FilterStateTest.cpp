/*
 * Checks FilterState's starting values, the labels and priorities of its three queues, and that
 * the two switches change independently. It also checks that eight threads touching a fresh state
 * at the same moment all get the same object for each accessor, and that shared() gives one
 * instance. In debug builds it checks that each ruleset can be reached only from inside its own
 * queue's sync.
 */
#include "core/FilterState.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace varnel {
namespace {

TEST(FilterStateTest, StartsWithBothSwitchesOffAllOptionsOnAndEmptyRulesets) {
    FilterState state;
    EXPECT_FALSE(state.filterInbound().get());
    EXPECT_FALSE(state.filterOutbound().get());
    for (RelaxedBool* option :
         {&state.dnsOption(), &state.rootOption(), &state.lanOption(), &state.systemOption(),
          &state.rapportdOption(), &state.dynportsOption()}) {
        EXPECT_TRUE(option->get());
    }
    // The ruleset is read inside its own queue's sync because the accessor checks the calling
    // queue in debug builds. The death test below shows this check. The lambda's bool comes back
    // through sync.
    EXPECT_TRUE(state.inboundRulesQueue().sync([&] { return state.inboundRules().empty(); }));
    EXPECT_TRUE(state.outboundRulesQueue().sync([&] { return state.outboundRules().empty(); }));
}

TEST(FilterStateTest, QueuesCarryTheirLabelsAndPriorities) {
    FilterState state;
    EXPECT_EQ(state.inboundRulesQueue().label(), "inboundRulesQueue");
    EXPECT_EQ(state.outboundRulesQueue().label(), "outboundRulesQueue");
    EXPECT_EQ(state.notificationsQueue().label(), "notificationsQueue");
    EXPECT_EQ(state.inboundRulesQueue().priority(), QueuePriority::background);
    EXPECT_EQ(state.outboundRulesQueue().priority(), QueuePriority::background);
    EXPECT_EQ(state.notificationsQueue().priority(), QueuePriority::defaultClass);
}

TEST(FilterStateTest, SwitchesAreIndependent) {
    FilterState state;
    // A switch can be set from inside either rules queue. The second block changes filterInbound
    // while running on the outbound queue.
    state.inboundRulesQueue().sync([&] { state.filterInbound().set(true); });
    EXPECT_TRUE(state.filterInbound().get());
    EXPECT_FALSE(state.filterOutbound().get());
    state.outboundRulesQueue().sync([&] {
        state.filterOutbound().set(true);
        state.filterInbound().set(false);
    });
    EXPECT_FALSE(state.filterInbound().get());
    EXPECT_TRUE(state.filterOutbound().get());
}

// The race is repeated for 20 rounds to make a collision on first access more likely. The barrier
// releases all eight threads together, so each one's first call lands on an untouched state.
TEST(FilterStateTest, EveryMemberIsCreatedOnceUnderConcurrentFirstTouch) {
    for (int round = 0; round < 20; ++round) {
        FilterState state;
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<std::vector<const void*>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = {&state.filterInbound(), &state.dnsOption(), &state.inboundRulesQueue(),
                           &state.outboundRulesQueue(), &state.notificationsQueue()};
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int t = 1; t < kThreads; ++t) {
            // Each thread's five addresses must equal thread 0's, so each accessor yields one
            // object however many threads reach it first.
            EXPECT_EQ(seen[t], seen[0]);
        }
        // Putting the addresses in a set leaves five entries only if no two accessors return the
        // same object.
        EXPECT_EQ(std::set<const void*>(seen[0].begin(), seen[0].end()).size(), seen[0].size());
    }
    EXPECT_EQ(&FilterState::shared(), &FilterState::shared());
}

#ifndef NDEBUG
// This test only runs when NDEBUG is undefined, because the queue check exists only in debug
// builds.
TEST(FilterStateDeathTest, RulesetsOutsideTheirQueueAreCaught) {
    FilterState state;
    EXPECT_DEATH(state.inboundRules(), "inboundRules is touched only on its queue");
    // Running inside another ruleset's queue is not enough. The inbound ruleset still fails its
    // check when reached from the outbound queue.
    EXPECT_DEATH(state.outboundRulesQueue().sync([&] { state.inboundRules(); }),
                 "inboundRules is touched only on its queue");
}
#endif

}  // namespace
}  // namespace varnel
