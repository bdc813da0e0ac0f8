#include <gtest/gtest.h>

#include "platform/dispatch/PlatformTestSupport.h"
#include "rules/DictionaryRendering.h"
#include "rules/InboundRuleMatching.h"
#include "rules/InboundRuleModel.h"
#include "rules/RulesTestSupport.h"

namespace varnel {
namespace {

using testing::inboundFlow;
using testing::walkInboundRule;

// A failed build is reported but yields a default rule, so the rest of the case still runs.
InboundRule build(const InboundRuleDictionary& dictionary) {
    auto rule = makeInboundRule(dictionary);
    EXPECT_TRUE(rule.has_value());
    return rule.value_or(InboundRule{});
}

TEST(InboundRuleModelTest, BuildsFieldsFromTheWireDictionary) {
    // Extra texts under serviceName and remoteAddress, an unknown key and a repeated protocol show
    // what the builder ignores and what it keeps as given.
    const InboundRule rule = build({{"serviceName", {"ssh", "ignored"}},
                                    {"action", {}},
                                    {"socketProtocols", {"tcp", "udp", "tcp"}},
                                    {"remoteAddress", {"any", "ignored"}},
                                    {"localPorts", {"80", "443", "8000:8080"}},
                                    {"unknownKey", {"x"}}});
    EXPECT_EQ(rule.serviceName, "ssh");
    EXPECT_TRUE(rule.action);  // the key alone, even with an empty list
    EXPECT_EQ(rule.socketProtocols, (std::vector<std::string>{"tcp", "udp", "tcp"}));
    EXPECT_EQ(rule.remoteAddress, "any");
    // Port texts become ranges, with a single port stored as a range from itself to itself.
    EXPECT_EQ(rule.localPorts, (std::vector<PortRange>{{80, 80}, {443, 443}, {8000, 8080}}));

    const InboundRule blocking = build({{"remoteAddress", {"10.0.0.5"}}});
    EXPECT_FALSE(blocking.action);
    EXPECT_EQ(blocking.serviceName, "");
    EXPECT_FALSE(blocking.socketProtocols.has_value());
    EXPECT_TRUE(blocking.localPorts.empty());

    // A present serviceName with an empty list leaves the name empty rather than failing the
    // build.
    EXPECT_EQ(build({{"remoteAddress", {"any"}}, {"serviceName", {}}}).serviceName, "");
}

TEST(InboundRuleModelTest, KeepsOnlyValidPortsAndRangesInOrder) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<PortRange> expected;
    };
    // Ports 0 and 65536 are out of range, and a range needs its lower end strictly below its upper
    // one. Blanks, names, signs other than plus and a third part are refused, while a leading zero
    // or a plus sign still parses. Duplicates and overlapping ranges are all kept.
    const Case cases[] = {
        {{"0", "65535", "65536", "1:65535"}, {{65535, 65535}, {1, 65535}}},
        {{"80:80"}, {}},
        {{"90:80", "1:2:3", "http", " 80", "70000", "-1"}, {}},
        {{"080", "+80", "22", "22"}, {{80, 80}, {80, 80}, {22, 22}, {22, 22}}},
        {{"1000:2000", "1500:1600"}, {{1000, 2000}, {1500, 1600}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build({{"remoteAddress", {"any"}}, {"localPorts", c.texts}}).localPorts,
                  c.expected);
    }
}

TEST(InboundRuleModelTest, MalformedDictionariesBuildNothing) {
    // An empty dictionary, a missing remoteAddress and an empty remoteAddress list each build
    // nothing.
    EXPECT_FALSE(makeInboundRule({}).has_value());
    EXPECT_FALSE(makeInboundRule({{"localPorts", {"22"}}}).has_value());
    EXPECT_FALSE(makeInboundRule({{"remoteAddress", {}}, {"localPorts", {"22"}}}).has_value());
}

TEST(InboundRuleModelTest, DescriptionsKeepTheirBlanksAndColons) {
    struct Case {
        InboundRuleDictionary dictionary;
        const char* description;
    };
    // The third case has both an empty protocol list and an empty service name, giving the double
    // blank and "()". The last case has no ports at all, so its port part is empty.
    const Case cases[] = {
        {{{"serviceName", {"ssh"}},
          {"action", {"x"}},
          {"socketProtocols", {"tcp", "udp"}},
          {"remoteAddress", {"any"}},
          {"localPorts", {"22", "6000:6010"}}},
         "Pass in tcp,udp from any to local ports 22:6000:6010 (ssh)"},
        {{{"serviceName", {"ssh"}}, {"remoteAddress", {"10.0.0.5"}}, {"localPorts", {"22"}}},
         "Block in from 10.0.0.5 to local ports 22 (ssh)"},
        {{{"action", {}},
          {"socketProtocols", {}},
          {"remoteAddress", {"lan"}},
          {"localPorts", {"80", "443", "8000:8080"}}},
         "Pass in  from lan to local ports 80:443:8000:8080 ()"},
        {{{"remoteAddress", {"*"}}}, "Block in from * to local ports  ()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruleDescription(build(c.dictionary)), c.description);
    }
    EXPECT_EQ(localPortsDescription(
                  build({{"remoteAddress", {"any"}}, {"localPorts", {"1:65535", "7"}}})),
              (std::vector<std::string>{"1:65535", "7"}));
}

TEST(InboundRuleModelTest, BuildingSkipsMalformedDictionariesWithOneLineEach) {
    ::varnel::testing::ScopedLogCapture capture;
    // Only the middle dictionary lacks remoteAddress. The other two keep their order around it,
    // and the logged line renders the skipped dictionary.
    const auto rules = makeInboundRules(
        {{{"remoteAddress", {"a"}}}, {{"serviceName", {"broken"}}}, {{"remoteAddress", {"b"}}}});
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].remoteAddress, "a");
    EXPECT_EQ(rules[1].remoteAddress, "b");
    EXPECT_EQ(capture.system.lines(),
              std::vector<std::string>{"skipping malformed inbound rule without a remote address "
                                       "[\"serviceName\": [\"broken\"]]"});
}

// Over-long texts are refused before anything else is done with the dictionary: no
// "adding rule" line renders them.
TEST(InboundRuleModelTest, BuildingSkipsOverLongTextsWithOneLineEach) {
    ::varnel::testing::ScopedLogCapture capture;
    // longest sits exactly at the bound and is accepted, while tooLong is one byte over. The
    // expected lines assume a bound of 4096: "10.*." plus 4097 bytes gives the 4102 reported.
    const std::string longest(kMaxRuleTextLength, '1');
    const std::string tooLong(kMaxRuleTextLength + 1, '1');
    std::vector<std::string> added;
    // Three dictionaries are refused: an over-long address, an over-long port text and an
    // over-long key. The hook records only the fourth, the one that passes the bound.
    const auto rules = makeInboundRules(
        {
            {{"remoteAddress", {"10.*." + tooLong}}, {"localPorts", {"22"}}},
            {{"remoteAddress", {"any"}}, {"localPorts", {"22", tooLong}}},
            {{"remoteAddress", {"any"}}, {tooLong, {}}},
            {{"remoteAddress", {"any"}}, {"serviceName", {longest}}},
        },
        [&](const InboundRuleDictionary& d) { added.push_back(d.at("remoteAddress").front()); });
    // Only the dictionary whose service name is exactly at the bound is built.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].serviceName, longest);
    EXPECT_EQ(added, std::vector<std::string>{"any"});
    EXPECT_EQ(capture.system.lines(),
              (std::vector<std::string>{
                  "skipping inbound rule with a text longer than 4096 bytes: \"remoteAddress\" "
                  "holds 4102 bytes",
                  "skipping inbound rule with a text longer than 4096 bytes: \"localPorts\" "
                  "holds 4097 bytes",
                  "skipping inbound rule with a text longer than 4096 bytes: a key of 4097 "
                  "bytes"}));
}

// The name is streamed with each failed expectation so that the failing case can be told apart.
struct MatchCase {
    const char* name;
    InboundRuleDictionary rule;
    FlowDescriptor flow;
    OptionalVerdict expected;
};

// Takes a plain function pointer, which the captureless lambdas below convert to, and applies it
// to a copy of the default flow.
FlowDescriptor inboundWith(void (*change)(FlowDescriptor&)) {
    FlowDescriptor flow = inboundFlow();
    change(flow);
    return flow;
}

TEST(InboundRuleMatchingTest, OneRuleAgainstOneFlow) {
    const auto allow = OptionalVerdict(Verdict::allow);
    const auto drop = OptionalVerdict(Verdict::drop);
    const InboundRuleDictionary block22 = {{"remoteAddress", {"any"}}, {"localPorts", {"22"}}};
    // A blocking rule for port 22 under "any" is the base. Each other case changes one field of
    // the rule or of the flow.
    const MatchCase cases[] = {
        {"port and any", block22, inboundFlow(), drop},
        {"other port", block22, inboundWith([](FlowDescriptor& f) { f.localPort = "23"; }),
         std::nullopt},
        {"no local port is allowed whatever the action", block22,
         inboundWith([](FlowDescriptor& f) { f.localPort.reset(); }), allow},
        {"non-numeric local port", block22,
         inboundWith([](FlowDescriptor& f) { f.localPort = "ssh"; }), std::nullopt},
        {"local port parsed: 022", block22,
         inboundWith([](FlowDescriptor& f) { f.localPort = "022"; }), drop},
        {"range covers",
         {{"remoteAddress", {"any"}}, {"localPorts", {"20:30"}}},
         inboundFlow(),
         drop},
        {"empty ports concern nothing", {{"remoteAddress", {"any"}}}, inboundFlow(), std::nullopt},
        {"protocol limited to udp",
         {{"remoteAddress", {"any"}}, {"localPorts", {"22"}}, {"socketProtocols", {"udp"}}},
         inboundFlow(),
         std::nullopt},
        {"udp flow on udp rule",
         {{"remoteAddress", {"any"}},
          {"localPorts", {"22"}},
          {"socketProtocols", {"udp"}},
          {"action", {}}},
         inboundWith([](FlowDescriptor& f) { f.socketProtocol = "udp"; }),
         allow},
        {"present but empty protocols",
         {{"remoteAddress", {"any"}}, {"localPorts", {"22"}}, {"socketProtocols", {}}},
         inboundFlow(),
         std::nullopt},
        {"lan on a LAN flow",
         {{"remoteAddress", {"lan"}}, {"localPorts", {"22"}}},
         inboundFlow(),
         drop},
        {"lan on a public flow",
         {{"remoteAddress", {"lan"}}, {"localPorts", {"22"}}},
         inboundWith([](FlowDescriptor& f) { f.isLAN = false; }),
         std::nullopt},
        {"keywords are lower case only",
         {{"remoteAddress", {"ANY"}}, {"localPorts", {"22"}}},
         inboundFlow(),
         std::nullopt},
        {"exact address",
         {{"remoteAddress", {"192.168.1.7"}}, {"localPorts", {"22"}}},
         inboundFlow(),
         drop},
        {"wildcard address",
         {{"remoteAddress", {"192.168.1.*"}}, {"localPorts", {"22"}}},
         inboundFlow(),
         drop},
        {"other address",
         {{"remoteAddress", {"10.0.0.5"}}, {"localPorts", {"22"}}},
         inboundFlow(),
         std::nullopt},
    };
    // Each case is built into a one-rule ruleset and is also checked with the reference walk of
    // that single rule, so the two must agree.
    for (const auto& c : cases) {
        EXPECT_EQ(InboundRuleset({build(c.rule)}).match(c.flow), c.expected) << c.name;
        EXPECT_EQ(walkInboundRule(c.flow, build(c.rule)), c.expected) << "reference: " << c.name;
    }
}

// Both rules cover port 22, so order decides. The LAN flow meets the passing lan rule first, while
// the public flow only reaches the blocking one.
TEST(InboundRuleMatchingTest, FirstConcerningRuleDecides) {
    const std::vector<InboundRule> rules = {
        build({{"remoteAddress", {"lan"}}, {"localPorts", {"22"}}, {"action", {}}}),
        build({{"remoteAddress", {"any"}}, {"localPorts", {"22"}}}),
    };
    EXPECT_EQ(InboundRuleset(rules).match(inboundFlow()), Verdict::allow);
    FlowDescriptor publicFlow = inboundFlow();
    publicFlow.isLAN = false;
    EXPECT_EQ(InboundRuleset(rules).match(publicFlow), Verdict::drop);
    FlowDescriptor noPort = inboundFlow();
    noPort.localPort.reset();
    // Without rules, a flow without a port gets no verdict; with one blocking rule, the same flow
    // is allowed.
    EXPECT_EQ(InboundRuleset().match(noPort), std::nullopt);
    EXPECT_EQ(InboundRuleset({rules[1]}).match(noPort), Verdict::allow);
}

// Rules under different address conditions, overlapping ranges and shared pattern prefixes:
// the lowest position among the rules that concern the flow decides.
TEST(InboundRuleMatchingTest, LowestPositionWinsAcrossTables) {
    // Builds a rule for the address and ports given, passing when pass is set and limited to the
    // protocols when they are given.
    const auto rule = [](const char* address, std::vector<std::string> ports, bool pass,
                         std::optional<std::vector<std::string>> protocols = std::nullopt) {
        InboundRuleDictionary d{{"remoteAddress", {address}}, {"localPorts", std::move(ports)}};
        if (pass) {
            d["action"] = {};
        }
        if (protocols) {
            d["socketProtocols"] = *protocols;
        }
        return build(d);
    };
    struct Case {
        const char* name;
        std::vector<InboundRule> rules;
        OptionalVerdict expected;
    };
    // Each case pits tables the index keeps apart, so only the lowest position across them gives
    // the expected verdict. "*.8" is never reached for an address ending in ".7", so "*7" decides.
    // Two "192.168.1.?" rules share one Pattern whose port-80 rule does not concern the flow. In
    // "prefix that fails the pattern", the head "192.168.1." is reached but the full pattern
    // fails.
    const Case cases[] = {
        {"pattern before any",
         {rule("192.168.*", {"22"}, true), rule("any", {"22"}, false)},
         Verdict::allow},
        {"any before pattern",
         {rule("any", {"22"}, false), rule("192.168.*", {"22"}, true)},
         Verdict::drop},
        {"literal before lan",
         {rule("192.168.1.7", {"1:100"}, true), rule("lan", {"22"}, false)},
         Verdict::allow},
        {"wide range after a narrow one that misses",
         {rule("any", {"23"}, true), rule("any", {"20:30"}, false), rule("any", {"22"}, true)},
         Verdict::drop},
        {"narrow range inside an earlier wide one",
         {rule("any", {"1:1000"}, true), rule("any", {"22"}, false)},
         Verdict::allow},
        {"protocol-limited rule first",
         {rule("any", {"22"}, true, std::vector<std::string>{"udp", "tcp"}),
          rule("any", {"22"}, false)},
         Verdict::allow},
        {"protocol-limited rule of another protocol",
         {rule("any", {"22"}, true, std::vector<std::string>{"udp"}), rule("any", {"22"}, false)},
         Verdict::drop},
        {"leading wildcard after a prefixed pattern",
         {rule("192.*", {"22"}, false), rule("*.7", {"22"}, true)},
         Verdict::drop},
        {"tail that does not end the address first",
         {rule("*.8", {"22"}, true), rule("*7", {"22"}, false)},
         Verdict::drop},
        {"wildcards at both ends first",
         {rule("*168*", {"22"}, true), rule("192.*", {"22"}, false)},
         Verdict::allow},
        {"wildcards at both ends, not matching",
         {rule("*169*", {"22"}, true), rule("192.*", {"22"}, false)},
         Verdict::drop},
        {"leading wildcard before a prefixed pattern",
         {rule("*.7", {"22"}, true), rule("192.*", {"22"}, false)},
         Verdict::allow},
        {"same pattern on other ports first",
         {rule("192.168.1.?", {"80"}, true), rule("192.168.1.?", {"22"}, false)},
         Verdict::drop},
        {"longer literal prefix first",
         {rule("192.168.1.*", {"22"}, true), rule("19*", {"22"}, false)},
         Verdict::allow},
        {"prefix that fails the pattern",
         {rule("192.168.1.*9", {"22"}, true), rule("192.*", {"22"}, false)},
         Verdict::drop},
        {"nothing concerns", {rule("10.*", {"22"}, true), rule("any", {"80"}, true)}, std::nullopt},
    };
    // Every case is also run through the reference walk over the whole rule list, which the index
    // must agree with.
    for (const auto& c : cases) {
        EXPECT_EQ(InboundRuleset(c.rules).match(inboundFlow()), c.expected) << c.name;
        EXPECT_EQ(testing::walkInboundRules(inboundFlow(), c.rules), c.expected)
            << "reference: " << c.name;
    }
}

// The outbound dictionary is given out of key order, yet renders with "action" first. The inbound
// one shows an empty list value rendered as "[]".
TEST(DictionaryRenderingTest, QuotesAndEscapesInSortedKeyOrder) {
    EXPECT_EQ(renderDictionary(OutboundRule{}), "[:]");
    EXPECT_EQ(renderDictionary(InboundRuleDictionary{}), "[:]");
    EXPECT_EQ(renderDictionary(OutboundRule{{"path", "/usr/bin/curl"}, {"action", "PASS"}}),
              "[\"action\": \"PASS\", \"path\": \"/usr/bin/curl\"]");
    EXPECT_EQ(renderDictionary(OutboundRule{{"path", "a \"quoted\" \\ name\n"}}),
              "[\"path\": \"a \\\"quoted\\\" \\\\ name\\n\"]");
    EXPECT_EQ(
        renderDictionary(InboundRuleDictionary{{"localPorts", {"22", "80:90"}}, {"action", {}}}),
        "[\"action\": [], \"localPorts\": [\"22\", \"80:90\"]]");
}

}  // namespace
}  // namespace varnel
