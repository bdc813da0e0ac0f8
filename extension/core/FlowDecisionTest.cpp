/*
 * Tests decideFlow with a table of cases. Each case starts from a fresh FilterState with both
 * switches on and the options at their starting value of on, then applies its configure step. It
 * then installs its rulesets, which drop everything unless the case overrides them. Cases are
 * ordered by decision step. Each one either reaches an exemption and is allowed despite the drop
 * rules, falls through to a drop, or meets an empty ruleset and stays undecided. A separate test
 * checks that the starting state allows every directed flow.
 */
#include "core/CoreTestSupport.h"
#include "core/FlowDecision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varnel {
namespace {

using testing::inboundFlow;
using testing::outboundFlow;

// This rule has only an action key and no condition keys. The cases below expect it to drop every
// outbound flow that reaches the rules.
const OutboundRule kDropAllOutbound = {{"action", "BLOCK"}};
// Its port range covers local ports 1 to 65535, so the cases expect every inbound tcp or udp flow
// that reaches the rules to be dropped.
const InboundRule kDropAllInbound{"all", false, std::nullopt, "any", {{1, 65535}}};

// Both rulesets default to drop-all. A case writes {} to empty a ruleset and get an undecided
// result. Only the sets it overrides change.
struct DecisionCase {
    const char* name;
    FlowDescriptor flow;
    std::function<void(FilterState&)> configure;  // runs after both switches are turned on
    OptionalVerdict expected;
    std::vector<OutboundRule> outboundRules = {kDropAllOutbound};
    std::vector<InboundRule> inboundRules = {kDropAllInbound};
};

// The flow is taken by value, so the shared outbound and inbound base flows stay unchanged across
// cases.
template <class Change>
FlowDescriptor with(FlowDescriptor flow, Change change) {
    change(flow);
    return flow;
}

void none(FilterState&) {}

std::vector<DecisionCase> decisionCases() {
    constexpr OptionalVerdict kAllow = Verdict::allow;
    constexpr OptionalVerdict kDrop = Verdict::drop;
    constexpr OptionalVerdict kNone = std::nullopt;
    auto outbound = outboundFlow();
    auto inbound = inboundFlow();
    // Each call returns a change that sets the remote address. The captured pointer is to a string
    // literal, so it stays valid for the whole table.
    auto remote = [](const char* address) {
        return [address](FlowDescriptor& f) { f.remoteAddress = address; };
    };
    return {
        // Outbound, in step order.
        {"OutboundSwitchOffAllowsDespiteDropRule", outbound,
         [](FilterState& s) { s.filterOutbound().set(false); }, kAllow},
        {"OutboundIPv4LoopbackAllowed", with(outbound, remote("127.0.0.1")), none, kAllow},
        {"OutboundScopedIPv6LoopbackAllowed", with(outbound, remote("::1%lo0")), none, kAllow},
        {"OutboundFe80WithLanOptionAllowedAsLan",
         with(outbound,
              [](FlowDescriptor& f) {
                  // The same flow with the LAN option turned off is dropped in the next case. This
                  // shows the address is allowed outbound only as LAN.
                  f.remoteAddress = "fe80::1";
                  f.isLAN = true;
              }),
         none, kAllow},
        {"OutboundFe80IsNoLoopbackExemption",
         with(outbound,
              [](FlowDescriptor& f) {
                  f.remoteAddress = "fe80::1";
                  f.isLAN = true;
              }),
         [](FilterState& s) { s.lanOption().set(false); }, kDrop},
        {"OutboundDnsPort53BeatsDropRule",
         with(outbound, [](FlowDescriptor& f) { f.remotePort = "53"; }), none, kAllow},
        {"OutboundMulticastDnsAllowed",
         with(outbound, [](FlowDescriptor& f) { f.remotePort = "5353"; }), none, kAllow},
        {"OutboundDhcpServerPortAllowed",
         with(outbound, [](FlowDescriptor& f) { f.remotePort = "67"; }), none, kAllow},
        {"OutboundDhcpClientPortAllowed",
         with(outbound, [](FlowDescriptor& f) { f.remotePort = "68"; }), none, kAllow},
        {"OutboundPort053IsNotDns", with(outbound, [](FlowDescriptor& f) { f.remotePort = "053"; }),
         none, kDrop},
        {"OutboundDnsOptionOffLetsRulesDecide",
         with(outbound, [](FlowDescriptor& f) { f.remotePort = "53"; }),
         [](FilterState& s) { s.dnsOption().set(false); }, kDrop},
        {"OutboundLanAllowed", with(outbound, [](FlowDescriptor& f) { f.isLAN = true; }), none,
         kAllow},
        {"OutboundLanOptionOffLetsRulesDecide",
         with(outbound, [](FlowDescriptor& f) { f.isLAN = true; }),
         [](FilterState& s) { s.lanOption().set(false); }, kDrop},
        {"OutboundRootAllowed", with(outbound, [](FlowDescriptor& f) { f.uid = "0"; }), none,
         kAllow},
        {"OutboundUid00IsNotRoot", with(outbound, [](FlowDescriptor& f) { f.uid = "00"; }), none,
         kDrop},
        {"OutboundRootOptionOffLetsRulesDecide",
         with(outbound, [](FlowDescriptor& f) { f.uid = "0"; }),
         [](FilterState& s) { s.rootOption().set(false); }, kDrop},
        {"OutboundSystemDaemonAllowed",
         with(outbound, [](FlowDescriptor& f) { f.path = "/usr/sbin/ocspd"; }), none, kAllow},
        {"OutboundSystemDaemonPathWithSuffixIsNotListed",
         with(outbound, [](FlowDescriptor& f) { f.path = "/usr/sbin/ocspdx"; }), none, kDrop},
        {"OutboundSystemOptionOffLetsRulesDecide",
         with(outbound, [](FlowDescriptor& f) { f.path = "/usr/sbin/ocspd"; }),
         [](FilterState& s) { s.systemOption().set(false); }, kDrop},
        {"OutboundNoRuleConcernsFlowIsUndecided", outbound, none, kNone, {}},
        {"OutboundFirstMatchingRuleWins",
         outbound,
         none,
         kAllow,
         {{{"path", "/usr/bin/"}, {"action", "PASS"}}, kDropAllOutbound}},
        // Inbound, in step order.
        {"InboundSwitchOffAllowsDespiteDropRule", inbound,
         [](FilterState& s) { s.filterInbound().set(false); }, kAllow},
        {"InboundIcmpNotExamined",
         with(inbound, [](FlowDescriptor& f) { f.socketProtocol = "icmp"; }), none, kAllow},
        {"InboundAbsentProtocolNotExamined",
         with(inbound, [](FlowDescriptor& f) { f.socketProtocol.reset(); }), none, kAllow},
        {"InboundUdpExamined", with(inbound, [](FlowDescriptor& f) { f.socketProtocol = "udp"; }),
         none, kDrop},
        {"InboundIPv4LoopbackAllowed", with(inbound, remote("127.0.0.1")), none, kAllow},
        {"InboundScopedIPv6LoopbackAllowed", with(inbound, remote("::1%lo0")), none, kAllow},
        {"InboundFe80Allowed", with(inbound, remote("fe80::1")), none, kAllow},
        {"InboundUnscopedIPv6LoopbackGoesToRules", with(inbound, remote("::1")), none, kDrop},
        {"InboundRapportdAllowed",
         with(inbound, [](FlowDescriptor& f) { f.path = "/usr/libexec/rapportd"; }), none, kAllow},
        {"InboundRapportdOptionOffLetsRulesDecide",
         with(inbound, [](FlowDescriptor& f) { f.path = "/usr/libexec/rapportd"; }),
         [](FilterState& s) { s.rapportdOption().set(false); }, kDrop},
        {"InboundDynamicPort49152Allowed",
         with(inbound, [](FlowDescriptor& f) { f.localPort = "49152"; }), none, kAllow},
        {"InboundPort49151GoesToRules",
         with(inbound, [](FlowDescriptor& f) { f.localPort = "49151"; }), none, kDrop},
        {"InboundDynportsOffLetsRulesDecide",
         with(inbound, [](FlowDescriptor& f) { f.localPort = "60000"; }),
         [](FilterState& s) { s.dynportsOption().set(false); }, kDrop},
        {"InboundNonNumericLocalPortDoesNotQualify",
         with(inbound, [](FlowDescriptor& f) { f.localPort = "6o000"; }), none, kNone},
        {"InboundNoRuleConcernsFlowIsUndecided", inbound, none, kNone, {}, {}},
        // Neither direction.
        {"DirectionZeroIsUndecidedEvenWithSwitchesOff",
         with(outbound, [](FlowDescriptor& f) { f.direction = "0"; }),
         [](FilterState& s) {
             // Both switches are off here, yet the expected result is still no verdict, because
             // the direction is checked first.
             s.filterInbound().set(false);
             s.filterOutbound().set(false);
         },
         kNone},
    };
}

class FlowDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

// Order matters. The switches are turned on before configure, so a case can turn one off again.
// The rulesets are assigned inside their own queues because their accessors check the queue in
// debug builds.
TEST_P(FlowDecisionTest, DecidesAsTheFirstQualifyingStepSays) {
    const DecisionCase& testCase = GetParam();
    FilterState state;
    state.filterInbound().set(true);
    state.filterOutbound().set(true);
    testCase.configure(state);
    // Assignment replaces the whole ruleset with the case's rules, so earlier contents never carry
    // over.
    state.outboundRulesQueue().sync(
        [&] { state.outboundRules() = OutboundRuleset(testCase.outboundRules); });
    state.inboundRulesQueue().sync(
        [&] { state.inboundRules() = InboundRuleset(testCase.inboundRules); });
    // decideFlow runs on the test thread, not on a rules queue, because it calls sync on those
    // queues itself.
    EXPECT_EQ(decideFlow(testCase.flow, state), testCase.expected);
}

// Each parameterised test is named after its case, so case names must be unique and contain only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Steps, FlowDecisionTest, ::testing::ValuesIn(decisionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A fresh state has both switches off. Every inbound or outbound flow is allowed even though both
// rulesets would drop it.
TEST(FlowDecisionInitialStateTest, AllowsEveryDirectedFlowWhateverTheRulesets) {
    FilterState state;
    // Appending to the starting empty ruleset gives the same drop-all ruleset as assigning it.
    state.outboundRulesQueue().sync([&] { state.outboundRules().append(kDropAllOutbound); });
    state.inboundRulesQueue().sync(
        [&] { state.inboundRules() = InboundRuleset({kDropAllInbound}); });
    EXPECT_EQ(decideFlow(outboundFlow(), state), Verdict::allow);
    EXPECT_EQ(decideFlow(inboundFlow(), state), Verdict::allow);
}

}  // namespace
}  // namespace varnel
