/*
 * Exercises IPCConnection's handlers directly against a fresh FilterState. The tests check the
 * resulting rulesets and switches as well as the exact lines written to the captured system log.
 * The fixture reads each ruleset through sync on its own queue, the same queue the handlers change
 * it through.
 */
#include <gtest/gtest.h>

#include "control/IPCConnection.h"
#include "platform/dispatch/PlatformTestSupport.h"
#include "rules/InboundRuleModel.h"

namespace varnel {
namespace {

using Lines = std::vector<std::string>;

class XPCServerTest : public ::testing::Test {
  protected:
    // The lambda returns by value, so each call gives a copy taken inside the queue, and
    // assertions never touch the live ruleset.
    std::vector<InboundRule> inbound() {
        return state_.inboundRulesQueue().sync([&] { return state_.inboundRules().rules(); });
    }
    std::vector<OutboundRule> outbound() {
        return state_.outboundRulesQueue().sync([&] { return state_.outboundRules().rules(); });
    }

    // Declared first, so it is constructed before the endpoint that logs and destroyed after it.
    testing::ScopedLogCapture log_;
    FilterState state_;
    // Built from state_, which is declared earlier and so is already constructed.
    IPCConnection endpoint_{state_};
};

const InboundRuleDictionary kSsh = {
    {"serviceName", {"ssh"}}, {"remoteAddress", {"any"}}, {"localPorts", {"22"}}};
// Holds an action key with no values and two port entries, one of them a range.
const InboundRuleDictionary kWeb = {
    {"action", {}}, {"remoteAddress", {"lan"}}, {"localPorts", {"80", "8000:8080"}}};
// The port values "0" and "x" leave the rule with no local ports, as the first test checks.
const InboundRuleDictionary kBadPorts = {{"remoteAddress", {"any"}}, {"localPorts", {"0", "x"}}};

TEST_F(XPCServerTest, SendAllReplacesBothRulesetsAndCountsInboundFirst) {
    endpoint_.sendAllRulesToSysexWithOutbound({{{"path", "/usr/bin/curl"}}},
                                              {kSsh, kWeb, kBadPorts});
    // The inbound count is logged before the outbound count, even though outbound is the first
    // argument.
    EXPECT_EQ(log_.system.lines(),
              Lines{"received 3 inbound rules and 1 outbound rules from Varnel"});
    ASSERT_EQ(inbound().size(), 3u);
    EXPECT_EQ(inbound()[1].remoteAddress, "lan");
    EXPECT_TRUE(inbound()[2].localPorts.empty());
    EXPECT_EQ(outbound(), (std::vector<OutboundRule>{{{"path", "/usr/bin/curl"}}}));

    log_.system.clear();
    // Empty lists replace both rulesets with empty ones.
    endpoint_.sendAllRulesToSysexWithOutbound({}, {});
    EXPECT_EQ(log_.system.lines(),
              Lines{"received 0 inbound rules and 0 outbound rules from Varnel"});
    EXPECT_TRUE(inbound().empty());
    EXPECT_TRUE(outbound().empty());
}

TEST_F(XPCServerTest, SendInboundLogsEachRuleBeforeAddingIt) {
    endpoint_.sendInboundRulesToSysexWithInbound({kSsh, kWeb});
    EXPECT_EQ(log_.system.lines(),
              (Lines{"received 2 inbound rules from Varnel",
                     "adding rule [\"localPorts\": [\"22\"], \"remoteAddress\": [\"any\"], "
                     "\"serviceName\": [\"ssh\"]]",
                     "adding rule [\"action\": [], \"localPorts\": [\"80\", \"8000:8080\"], "
                     "\"remoteAddress\": [\"lan\"]]"}));
    ASSERT_EQ(inbound().size(), 2u);
    // kSsh has no action key and reads as Block; kWeb's empty action list reads as Pass, and its
    // ports are joined with colons.
    EXPECT_EQ(ruleDescription(inbound()[0]), "Block in from any to local ports 22 (ssh)");
    EXPECT_EQ(ruleDescription(inbound()[1]), "Pass in from lan to local ports 80:8000:8080 ()");
}

TEST_F(XPCServerTest, SendOutboundReplacesTheWholeList) {
    endpoint_.sendOutboundRulesToSysexWithOutbound({{{"uid", "1"}}, {{"uid", "2"}}});
    // The rule appended directly is gone after the next send, which shows that a send replaces the
    // list rather than merging into it.
    state_.outboundRulesQueue().sync([&] { state_.outboundRules().append({{"uid", "3"}}); });
    endpoint_.sendOutboundRulesToSysexWithOutbound({{{"uid", "4"}}});
    EXPECT_EQ(outbound(), (std::vector<OutboundRule>{{{"uid", "4"}}}));
    EXPECT_EQ(log_.system.lines(), (Lines{"received 2 outbound rules from Varnel",
                                          "received 1 outbound rules from Varnel"}));
}

TEST_F(XPCServerTest, RemoveAllRulesLogsBothLinesEvenWhenEmpty) {
    endpoint_.sendAllRulesToSysexWithOutbound({{{"uid", "1"}}}, {kSsh});
    log_.system.clear();
    endpoint_.removeAllRules();
    // A second removal on rulesets that are already empty still logs both lines.
    endpoint_.removeAllRules();
    EXPECT_TRUE(inbound().empty());
    EXPECT_TRUE(outbound().empty());
    EXPECT_EQ(log_.system.lines(), (Lines{"Outbound ruleset cleared", "Inbound ruleset cleared",
                                          "Outbound ruleset cleared", "Inbound ruleset cleared"}));
}

TEST_F(XPCServerTest, PrintRulesListsBothRulesetsWithIndicesFromZero) {
    // With empty rulesets, only the headers and the end line appear.
    endpoint_.printRules();
    EXPECT_EQ(log_.system.lines(),
              (Lines{"********************", "  INBOUND RULESET", "********************",
                     "  OUTBOUND RULESET", "**** END OF RULES *****"}));

    endpoint_.sendAllRulesToSysexWithOutbound({{{"path", "/usr/bin/curl"}, {"action", "PASS"}}, {}},
                                              {kSsh, {{"remoteAddress", {"10.*"}}}});
    log_.system.clear();
    endpoint_.printRules();
    // An empty outbound rule renders as [:], and an inbound rule without ports leaves its port
    // list blank.
    EXPECT_EQ(
        log_.system.lines(),
        (Lines{"********************", "  INBOUND RULESET",
               "RULE 0:\nBlock in from any to local ports 22 (ssh)",
               "RULE 1:\nBlock in from 10.* to local ports  ()", "********************",
               "  OUTBOUND RULESET", "RULE 0:\n[\"action\": \"PASS\", \"path\": \"/usr/bin/curl\"]",
               "RULE 1:\n[:]", "**** END OF RULES *****"}));
}

TEST_F(XPCServerTest, SwitchesAndOptionsAreStoredAndLoggedOnEveryCall) {
    // Both switches start false in a fresh FilterState.
    EXPECT_FALSE(endpoint_.getInboundFirewallStatus());
    EXPECT_FALSE(endpoint_.getOutboundFirewallStatus());
    EXPECT_TRUE(endpoint_.register_());
    EXPECT_TRUE(endpoint_.register_());
    endpoint_.setOutboundFirewallStatusWithFilterOutbound(true);
    endpoint_.setOutboundFirewallStatusWithFilterOutbound(true);
    endpoint_.setInboundFirewallStatusWithFilterInbound(false);
    EXPECT_TRUE(endpoint_.getOutboundFirewallStatus());
    EXPECT_FALSE(endpoint_.getInboundFirewallStatus());

    endpoint_.sendOutboundOptionsToSysExWithDns(false, true, false, true);
    endpoint_.sendInboundOptionsToSysExWithRapportd(false, true);
    EXPECT_EQ((std::vector<bool>{state_.dnsOption().get(), state_.rootOption().get(),
                                 state_.lanOption().get(), state_.systemOption().get(),
                                 state_.rapportdOption().get(), state_.dynportsOption().get()}),
              (std::vector<bool>{false, true, false, true, false, true}));
    // Repeated calls are logged every time, even when the value does not change.
    EXPECT_EQ(
        log_.system.lines(),
        (Lines{"Varnel app registered", "Varnel app registered", "set filterOutbound true",
               "set filterOutbound true", "set filterInbound false",
               "received outbound options from Varnel", "received inbound options from Varnel"}));
}

}  // namespace
}  // namespace varnel
