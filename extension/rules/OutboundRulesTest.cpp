#include "rules/OutboundRules.h"

#include <gtest/gtest.h>

#include "rules/RulesTestSupport.h"

namespace varnel {
namespace {

using testing::outboundFlow;

struct RuleCase {
    const char* name;
    OutboundRule rule;
    FlowDescriptor flow;
    OptionalVerdict expected;
};

FlowDescriptor with(FlowDescriptor flow, void (*change)(FlowDescriptor&)) {
    change(flow);
    return flow;
}

TEST(OutboundRulesTest, OneRuleAgainstOneFlow) {
    const auto allow = OptionalVerdict(Verdict::allow);
    const auto drop = OptionalVerdict(Verdict::drop);
    const RuleCase cases[] = {
        {"empty rule drops everything", {}, outboundFlow(), drop},
        {"only PASS allows everything", {{"action", "PASS"}}, outboundFlow(), allow},
        {"action is case-sensitive", {{"action", "pass"}}, outboundFlow(), drop},
        {"any other action drops", {{"action", "ALLOW"}}, outboundFlow(), drop},
        {"uid equal", {{"uid", "501"}, {"action", "PASS"}}, outboundFlow(), allow},
        {"uid differs", {{"uid", "502"}, {"action", "PASS"}}, outboundFlow(), std::nullopt},
        {"uid compared as text",
         {{"uid", "0501"}, {"action", "PASS"}},
         outboundFlow(),
         std::nullopt},
        {"path is a plain prefix", {{"path", "/usr/bin/cu"}}, outboundFlow(), drop},
        {"ssh prefixes sshd",
         {{"path", "/usr/sbin/ssh"}},
         with(outboundFlow(), [](FlowDescriptor& f) { f.path = "/usr/sbin/sshd"; }),
         drop},
        {"empty path prefixes every path", {{"path", ""}}, outboundFlow(), drop},
        {"path not a prefix", {{"path", "/usr/bin/wget"}}, outboundFlow(), std::nullopt},
        {"rpath carries the path test",
         {{"path", "/opt/browser/"}, {"action", "PASS"}},
         with(outboundFlow(),
              [](FlowDescriptor& f) {
                  f.path = "/opt/browser/helper";
                  f.rpath = "/opt/browser/browser";
              }),
         allow},
        {"responsible app matches though own path does not",
         {{"path", "/opt/app"}},
         with(outboundFlow(), [](FlowDescriptor& f) { f.rpath = "/opt/app/bin/app"; }),
         drop},
        {"no rpath: path alone", {{"path", "/opt/app"}}, outboundFlow(), std::nullopt},
        {"remote port equal", {{"remotePort", "443"}}, outboundFlow(), drop},
        {"remote port compared as text", {{"remotePort", "0443"}}, outboundFlow(), std::nullopt},
        {"remote port absent on flow",
         {{"remotePort", "53"}},
         with(outboundFlow(), [](FlowDescriptor& f) { f.remotePort.reset(); }),
         std::nullopt},
        {"053 is not 53",
         {{"remotePort", "53"}},
         with(outboundFlow(), [](FlowDescriptor& f) { f.remotePort = "053"; }),
         std::nullopt},
        {"protocol equal", {{"socketProtocol", "tcp"}, {"action", "PASS"}}, outboundFlow(), allow},
        {"protocol differs", {{"socketProtocol", "udp"}}, outboundFlow(), std::nullopt},
        {"protocol absent on flow",
         {{"socketProtocol", "tcp"}},
         with(outboundFlow(), [](FlowDescriptor& f) { f.socketProtocol.reset(); }),
         std::nullopt},
        {"uid and path both needed",
         {{"uid", "501"}, {"path", "/usr/bin/wget"}},
         outboundFlow(),
         std::nullopt},
        {"uid and path both hold",
         {{"uid", "501"}, {"path", "/usr/bin/curl"}},
         outboundFlow(),
         drop},
        {"extra keys are ignored",
         {{"remoteAddress", "10.9.9.9"}, {"action", "PASS"}},
         outboundFlow(),
         allow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchOutboundRule(c.flow, c.rule), c.expected) << c.name;
    }
}

TEST(OutboundRulesTest, FirstConcerningRuleDecides) {
    const std::vector<OutboundRule> rules = {
        {{"path", "/usr/bin/wget"}, {"action", "PASS"}},  // does not concern curl
        {{"uid", "501"}},                                 // less specific, earlier: drops
        {{"path", "/usr/bin/curl"}, {"action", "PASS"}},
    };
    EXPECT_EQ(matchOutboundRules(outboundFlow(), rules), Verdict::drop);
    EXPECT_EQ(matchOutboundRules(outboundFlow(), {rules[0], rules[2], rules[1]}), Verdict::allow);
    EXPECT_EQ(matchOutboundRules(outboundFlow(), {rules[0]}), std::nullopt);
    EXPECT_EQ(matchOutboundRules(outboundFlow(), {}), std::nullopt);
}

}  // namespace
}  // namespace varnel
