/*
 * Table-driven tests of promptReplyFor and serviceNameOf. Outbound answers must give one outbound
 * rule with no inbound data, adding port and protocol only when the answer narrows and a port
 * exists. Inbound answers must give the full inbound ruleset plus a PASS or BLOCK verdict.
 */
#include <gtest/gtest.h>

#include "app/prompt/PromptAnswer.h"

namespace varnel::app {
namespace {

// Outbound, since direction "2" is not "1". Remote port 443 and protocol tcp are what port
// narrowing copies into the rule; local port 50000 never appears in it.
FlowDescriptor outboundCurl() {
    return {"/usr/bin/curl", "1000", std::nullopt, "2",  "93.184.216.34",
            "50000",         "443",  "tcp",        false};
}

// Inbound (direction "1") flow on local port 22; its remote port 51000 never appears in the
// inbound rule.
FlowDescriptor inboundSshd() {
    return {"/usr/sbin/sshd", "0", std::nullopt, "1", "192.168.1.20", "22", "51000", "tcp", true};
}

// A rule already in the current inbound ruleset; inbound cases expect it kept first, with the new
// rule appended after it.
const InboundRuleDictionary kExistingInbound{
    {"serviceName", {"cupsd"}}, {"remoteAddress", {"lan"}}, {"localPorts", {"631"}}};

TEST(PromptAnswerTest, OutboundAnswersBecomeOneRule) {
    // With no remote port, no narrowing is offered, so the port-only answer must fall back to a
    // whole-program rule.
    FlowDescriptor noPort = outboundCurl();
    noPort.remotePort.reset();
    noPort.socketProtocol = "icmp";
    const struct {
        const char* name;
        FlowDescriptor flow;
        Answer answer;
        OutboundRule rule;
    } kCases[] = {
        {"allow the program",
         outboundCurl(),
         {true, false},
         {{"path", "/usr/bin/curl"}, {"action", "PASS"}}},
        {"block the program",
         outboundCurl(),
         {false, false},
         {{"path", "/usr/bin/curl"}, {"action", "BLOCK"}}},
        {"allow the port only",
         outboundCurl(),
         {true, true},
         {{"path", "/usr/bin/curl"},
          {"action", "PASS"},
          {"remotePort", "443"},
          {"socketProtocol", "tcp"}}},
        {"block the port only",
         outboundCurl(),
         {false, true},
         {{"path", "/usr/bin/curl"},
          {"action", "BLOCK"},
          {"remotePort", "443"},
          {"socketProtocol", "tcp"}}},
        {"no port to narrow to",
         noPort,
         {true, true},
         {{"path", "/usr/bin/curl"}, {"action", "PASS"}}},
    };
    for (const auto& testCase : kCases) {
        // Passing a non-empty inbound ruleset checks that outbound replies ignore it and leave
        // inboundRules and verdict unset.
        EXPECT_EQ(promptReplyFor(testCase.flow, testCase.answer, {kExistingInbound}),
                  (PromptReply{std::nullopt, std::nullopt, testCase.rule}))
            << testCase.name;
    }
}

TEST(PromptAnswerTest, InboundAnswersSendTheWholeRulesetAndAVerdict) {
    FlowDescriptor noProtocol = inboundSshd();
    noProtocol.socketProtocol.reset();
    const InboundRuleDictionary allowSshd{{"serviceName", {"sshd"}},
                                          {"remoteAddress", {"any"}},
                                          {"localPorts", {"22"}},
                                          {"socketProtocols", {"tcp"}},
                                          {"action", {"PASS"}}};
    // The blocking rule is the allowing one without its action key, not one with action BLOCK.
    const InboundRuleDictionary blockSshd{{"serviceName", {"sshd"}},
                                          {"remoteAddress", {"any"}},
                                          {"localPorts", {"22"}},
                                          {"socketProtocols", {"tcp"}}};
    // With no socket protocol on the flow, the rule lacks the socketProtocols key entirely.
    const InboundRuleDictionary allowAnyProtocol{{"serviceName", {"sshd"}},
                                                 {"remoteAddress", {"any"}},
                                                 {"localPorts", {"22"}},
                                                 {"action", {"PASS"}}};
    // Each case gives the current ruleset and the full ruleset expected back; e.g. current
    // {allowSshd} with the same answer returns {allowSshd} unchanged.
    const struct {
        const char* name;
        FlowDescriptor flow;
        Answer answer;
        std::vector<InboundRuleDictionary> current;
        std::vector<InboundRuleDictionary> sent;
        const char* verdict;
    } kCases[] = {
        {"allow",
         inboundSshd(),
         {true, false},
         {kExistingInbound},
         {kExistingInbound, allowSshd},
         "PASS"},
        {"block: no action key",
         inboundSshd(),
         {false, false},
         {kExistingInbound},
         {kExistingInbound, blockSshd},
         "BLOCK"},
        {"port narrowing changes nothing", inboundSshd(), {true, true}, {}, {allowSshd}, "PASS"},
        {"an equal rule is not repeated",
         inboundSshd(),
         {true, false},
         {allowSshd},
         {allowSshd},
         "PASS"},
        {"no protocol: any protocol", noProtocol, {true, false}, {}, {allowAnyProtocol}, "PASS"},
    };
    for (const auto& testCase : kCases) {
        EXPECT_EQ(promptReplyFor(testCase.flow, testCase.answer, testCase.current),
                  (PromptReply{testCase.sent, std::string(testCase.verdict), std::nullopt}))
            << testCase.name;
    }
}

TEST(PromptAnswerTest, ServiceNameIsTheProgramsFileName) {
    EXPECT_EQ(serviceNameOf("/usr/sbin/sshd"), "sshd");
    EXPECT_EQ(serviceNameOf("sshd"), "sshd");
    // A space inside the path is kept; only the text after the last slash counts.
    EXPECT_EQ(serviceNameOf("/opt/app dir/run server"), "run server");
}

}  // namespace
}  // namespace varnel::app
