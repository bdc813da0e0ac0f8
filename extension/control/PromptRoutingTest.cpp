/*
 * Table-driven checks of choosePromptConnection: each case lists connections oldest first, gives
 * the flow's uid as text and names the expected index or none, and the suite names every test
 * after its case.
 */
#include "control/PromptRouting.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

struct RoutingCase {
    const char* name;
    std::vector<PromptCandidate> registered;  // oldest first
    std::string flowUid;
    std::optional<size_t> chosen;
};

class PromptRoutingTest : public ::testing::TestWithParam<RoutingCase> {};

// Compares the whole optional, so "none" and index 0 stay distinct results.
TEST_P(PromptRoutingTest, ChoosesTheFlowsOwnUserElseTheNewestAdministrator) {
    EXPECT_EQ(choosePromptConnection(GetParam().registered, GetParam().flowUid), GetParam().chosen);
}

// Root is uid 0 and an administrator; kSteeringBob shares kBob's uid but is an administrator, so
// of the two only it can take a stranger's flow.
const PromptCandidate kRoot{0, true};
const PromptCandidate kAlice{1000, false};
const PromptCandidate kBob{1001, false};
const PromptCandidate kSteeringBob{1001, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptRoutingTest,
    ::testing::Values(
        RoutingCase{"nobody_registered", {}, "1000", std::nullopt},
        RoutingCase{"own_user_even_when_older", {kAlice, kBob, kRoot}, "1000", 0},
        RoutingCase{"the_other_users_own", {kAlice, kBob, kRoot}, "1001", 1},
        RoutingCase{"newest_of_the_same_user", {kAlice, kBob, kAlice}, "1000", 2},
        RoutingCase{"stranger_goes_to_root", {kAlice, kRoot, kBob}, "1002", 1},
        RoutingCase{"newest_administrator", {kRoot, kAlice, kSteeringBob}, "1002", 2},
        RoutingCase{"no_administrator_no_prompt", {kAlice, kBob}, "1002", std::nullopt},
        RoutingCase{"roots_flow_to_root", {kAlice, kRoot}, "0", 1},
        RoutingCase{"roots_flow_never_to_a_user", {kAlice}, "0", std::nullopt},
        RoutingCase{"unreadable_uid_to_administrator", {kRoot, kAlice}, "1000x", 0},
        RoutingCase{"empty_uid_to_administrator", {kAlice, kRoot}, "", 1},
        RoutingCase{"unreadable_uid_without_administrator", {kAlice}, "-1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
