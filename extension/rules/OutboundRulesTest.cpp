/*
 * Checks OutboundRuleset::match both against fixed verdicts and against the plain walk from the
 * test support. It starts with one rule per flow, then uses lists in which the first concerning
 * rule in list order must decide, whatever group or trie node holds it. Further tests cover
 * appends after construction and rules skipped for overlong texts, including the system-log lines
 * those skips write.
 */
#include "rules/OutboundRules.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dispatch/PlatformTestSupport.h"
#include "rules/RulesTestSupport.h"

namespace varnel {
namespace {

using testing::outboundFlow;
using testing::walkOutboundRule;

// One rule against one flow. expected is nullopt when the rule does not concern the flow.
struct RuleCase {
    const char* name;
    OutboundRule rule;
    FlowDescriptor flow;
    OptionalVerdict expected;
};

// Takes the flow by value and applies a capture-less lambda, which converts to the function
// pointer, so each case edits its own copy of the base flow.
FlowDescriptor with(FlowDescriptor flow, void (*change)(FlowDescriptor&)) {
    change(flow);
    return flow;
}

TEST(OutboundRulesTest, OneRuleAgainstOneFlow) {
    const auto allow = OptionalVerdict(Verdict::allow);
    const auto drop = OptionalVerdict(Verdict::drop);
    // As the cases bear out, outboundFlow() has uid "501", a path under "/usr/bin/curl", remote
    // port "443", protocol "tcp" and no rpath.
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
                  // Both path and rpath start with the rule's path. The rule concerns the flow
                  // once and gives its own verdict.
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
        // A one-rule ruleset must agree both with the expected value and with the plain walk, so a
        // wrong expectation in the table cannot pass unnoticed.
        EXPECT_EQ(OutboundRuleset({c.rule}).match(c.flow), c.expected) << c.name;
        EXPECT_EQ(walkOutboundRule(c.flow, c.rule), c.expected) << "reference: " << c.name;
    }
}

// The uid rule sits in a different group from the curl path rule; only positions decide between
// them.
TEST(OutboundRulesTest, FirstConcerningRuleDecides) {
    const std::vector<OutboundRule> rules = {
        {{"path", "/usr/bin/wget"}, {"action", "PASS"}},  // does not concern curl
        {{"uid", "501"}},                                 // less specific, earlier: drops
        {{"path", "/usr/bin/curl"}, {"action", "PASS"}},
    };
    // Positions 1 (uid, no action) and 2 (curl, PASS) concern the flow; 1 is lower, so drop.
    EXPECT_EQ(OutboundRuleset(rules).match(outboundFlow()), Verdict::drop);
    // Reordered, the curl PASS rule takes position 1 and the uid rule position 2, so allow.
    EXPECT_EQ(OutboundRuleset({rules[0], rules[2], rules[1]}).match(outboundFlow()),
              Verdict::allow);
    // The wget rule alone concerns nothing, and neither does an empty ruleset, so no verdict.
    EXPECT_EQ(OutboundRuleset({rules[0]}).match(outboundFlow()), std::nullopt);
    EXPECT_EQ(OutboundRuleset().match(outboundFlow()), std::nullopt);
}

// Rules that share their exact-text keys, and paths that prefix each other: the lowest
// position among them decides, wherever it sits in the index.
TEST(OutboundRulesTest, LowestPositionWinsAcrossKeysAndPrefixes) {
    // Both path and rpath are set, so prefixes of either can decide.
    FlowDescriptor flow = outboundFlow();
    flow.path = "/opt/app/bin/tool";
    flow.rpath = "/opt/app/App";
    struct Case {
        const char* name;
        std::vector<OutboundRule> rules;
        OptionalVerdict expected;
    };
    // In "rpath's prefix earlier than path's", "/opt/app/A" prefixes only the rpath "/opt/app/App"
    // and "/opt/app/b" only the path. In "empty uid", uid "" differs from the flow's "501", so the
    // path rule at position 1 drops. In "prefix split", inserting "/opt/apx" splits the edge of
    // the first path at "/opt/ap", and position 0 must survive the split. In "path longer", the
    // trie walk stops when a label runs past the text.
    const Case cases[] = {
        {"longer prefix first",
         {{{"path", "/opt/app/bin/"}, {"action", "PASS"}}, {{"path", "/opt/"}}},
         Verdict::allow},
        {"shorter prefix first",
         {{{"path", "/opt/"}}, {{"path", "/opt/app/bin/"}, {"action", "PASS"}}},
         Verdict::drop},
        {"rpath's prefix earlier than path's",
         {{{"path", "/opt/app/A"}, {"action", "PASS"}}, {{"path", "/opt/app/b"}}},
         Verdict::allow},
        {"path's prefix earlier than rpath's",
         {{{"path", "/opt/app/b"}, {"action", "PASS"}}, {{"path", "/opt/app/A"}}},
         Verdict::allow},
        {"same key, rule without path first",
         {{{"uid", "501"}, {"action", "PASS"}}, {{"uid", "501"}, {"path", "/opt"}}},
         Verdict::allow},
        {"same key, rule with path first",
         {{{"uid", "501"}, {"path", "/opt"}}, {{"uid", "501"}, {"action", "PASS"}}},
         Verdict::drop},
        {"other key combination earlier",
         {{{"remotePort", "443"}, {"socketProtocol", "tcp"}}, {{"action", "PASS"}}},
         Verdict::drop},
        {"a later duplicate changes nothing",
         {{{"path", "/opt/app"}, {"action", "PASS"}}, {{"path", "/opt/app"}}},
         Verdict::allow},
        {"empty uid is a value, not an absent key",
         {{{"uid", ""}, {"action", "PASS"}}, {{"path", "/opt/app/bin/tool"}}},
         Verdict::drop},
        {"prefix split after it was stored",
         {{{"path", "/opt/app/bin/tool"}, {"action", "PASS"}}, {{"path", "/opt/apx"}}},
         Verdict::allow},
        {"path longer than the flow's",
         {{{"path", "/opt/app/bin/tool2"}, {"action", "PASS"}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutboundRuleset(c.rules).match(flow), c.expected) << c.name;
        // Each case is also run through the plain walk, so the index and the reference must agree.
        EXPECT_EQ(testing::walkOutboundRules(flow, c.rules), c.expected) << "reference: " << c.name;
    }
}

// Positions are 0 for wget, 1 for curl PASS, and 2 for the appended uid rule.
TEST(OutboundRulesTest, AppendedRuleComesLast) {
    OutboundRuleset ruleset(std::vector<OutboundRule>{{{"path", "/usr/bin/wget"}}});
    ruleset.append({{"path", "/usr/bin/curl"}, {"action", "PASS"}});
    EXPECT_EQ(ruleset.match(outboundFlow()), Verdict::allow);
    ruleset.append({{"uid", "501"}});  // concerns curl too, but comes after the PASS rule
    EXPECT_EQ(ruleset.match(outboundFlow()), Verdict::allow);
    ASSERT_EQ(ruleset.size(), 3u);
    EXPECT_EQ(ruleset.rules().back(), (OutboundRule{{"uid", "501"}}));

    // For nc, neither path rule concerns the flow, so the uid rule at position 2 decides and,
    // having no action, drops.
    FlowDescriptor other = outboundFlow();
    other.path = "/usr/bin/nc";
    EXPECT_EQ(ruleset.match(other), Verdict::drop);
}

// Captures log output so the exact system-log lines can be compared below.
TEST(OutboundRulesTest, RulesWithOverLongTextsAreSkippedWithOneLineEach) {
    ::varnel::testing::ScopedLogCapture capture;
    // A text exactly at the bound is kept; one byte more is refused.
    const std::string longest(kMaxRuleTextLength, 'x');
    const std::string tooLong(kMaxRuleTextLength + 1, 'x');
    // The first rule's path is 9 bytes of "/usr/bin/" plus 4097, giving the 4106 in the first log
    // line. The second rule's long "note" is at the bound and kept. The third fails on its key.
    const OutboundRuleset ruleset({
        {{"path", "/usr/bin/" + tooLong}, {"action", "PASS"}},
        {{"path", "/usr/bin/curl"}, {"note", longest}},
        {{tooLong, "value"}},
    });
    ASSERT_EQ(ruleset.size(), 1u);
    EXPECT_EQ(ruleset.rules()[0].at("path"), "/usr/bin/curl");
    // The one kept rule concerns curl and has no action, so drop.
    EXPECT_EQ(ruleset.match(outboundFlow()), Verdict::drop);
    // Two lines for two refused rules, one per rule, and none for the kept one.
    EXPECT_EQ(capture.system.lines(),
              (std::vector<std::string>{
                  "skipping outbound rule with a text longer than 4096 bytes: \"path\" holds "
                  "4106 bytes",
                  "skipping outbound rule with a text longer than 4096 bytes: a key of 4097 "
                  "bytes"}));

    OutboundRuleset appended;
    // append applies the same bound as the constructor, so the refused rule leaves the ruleset
    // empty.
    appended.append({{"uid", tooLong}});
    EXPECT_TRUE(appended.empty());
}

}  // namespace
}  // namespace varnel
