// The rulesets' indexes against the plain walks over the same lists, on random rulesets and
// flows drawn from small alphabets, so that keys, prefixes, ports and patterns collide often.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rules/DictionaryRendering.h"
#include "rules/InboundRuleMatching.h"
#include "rules/InboundRuleModel.h"
#include "rules/OutboundRules.h"
#include "rules/RulesTestSupport.h"

namespace varnel {
namespace {

// 600 rulesets with 40 flows each make 24000 comparisons per test.
constexpr int kRulesets = 600;
constexpr int kFlowsPerRuleset = 40;

class Draw {
  public:
    // A fixed seed makes every run draw the same rulesets and flows, so a failure repeats.
    Draw() : random_(20261216u) {}

    // True with probability 1 in inEvery.
    bool chance(int inEvery) {
        return std::uniform_int_distribution<int>(1, inEvery)(random_) == 1;
    }
    int upTo(int most) { return std::uniform_int_distribution<int>(0, most)(random_); }
    template <class T>
    const T& oneOf(const std::vector<T>& values) {
        // Precondition: values is not empty, or upTo gets -1.
        return values[static_cast<size_t>(upTo(static_cast<int>(values.size()) - 1))];
    }
    // Draws 0 to longest pieces, so the empty text comes up too.
    std::string text(const std::vector<std::string>& alphabet, int longest) {
        std::string result;
        for (int n = upTo(longest); n > 0; --n) {
            result += oneOf(alphabet);
        }
        return result;
    }
    // Absent with probability 1 in absentInEvery.
    std::optional<std::string> maybe(const std::vector<std::string>& values, int absentInEvery) {
        return chance(absentInEvery) ? std::nullopt : std::optional(oneOf(values));
    }

  private:
    std::mt19937 random_;
};

const std::vector<std::string> kPathAlphabet = {"/", "a", "b"};
// The empty uid and port, and the leading-zero "0443", check that exact keys compare as text and
// that an empty value differs from an absent key.
const std::vector<std::string> kUids = {"0", "501", "502", ""};
const std::vector<std::string> kRemotePorts = {"443", "80", "0443", ""};
const std::vector<std::string> kProtocols = {"tcp", "udp", ""};
// "pass" tests that only the exact text "PASS" allows.
const std::vector<std::string> kActions = {"PASS", "pass", "BLOCK"};

OutboundRule drawOutboundRule(Draw& draw) {
    OutboundRule rule;
    if (draw.chance(3)) {
        rule["uid"] = draw.oneOf(kUids);
    }
    if (!draw.chance(8)) {
        // Mostly two or more characters: the empty and one-character prefixes cover much.
        rule["path"] =
            draw.chance(10) ? draw.text(kPathAlphabet, 1) : draw.text(kPathAlphabet, 4) + "ab";
    }
    if (draw.chance(3)) {
        rule["remotePort"] = draw.oneOf(kRemotePorts);
    }
    if (draw.chance(3)) {
        rule["socketProtocol"] = draw.oneOf(kProtocols);
    }
    if (!draw.chance(4)) {
        rule["action"] = draw.oneOf(kActions);
    }
    if (draw.chance(10)) {
        // A key the outbound rules do not read, which must change nothing.
        rule["remoteAddress"] = "10.0.0.1";
    }
    return rule;
}

FlowDescriptor drawOutboundFlow(Draw& draw) {
    FlowDescriptor flow = testing::outboundFlow();
    flow.path = draw.text(kPathAlphabet, 7);
    // rpath is absent half the time, so both branches of match's rpath test run.
    flow.rpath = draw.chance(2) ? std::nullopt : std::optional(draw.text(kPathAlphabet, 7));
    flow.uid = draw.oneOf(kUids);
    flow.remotePort = draw.maybe(kRemotePorts, 5);
    flow.socketProtocol = draw.maybe(kProtocols, 5);
    return flow;
}

// "é" is two bytes: '?' must take it whole.
const std::vector<std::string> kAddressAlphabet = {"1", "2", ".", "\xC3\xA9"};
const std::vector<std::string> kPatternAlphabet = {"1", "2", ".", "\xC3\xA9", "*", "?"};
const std::vector<std::string> kLocalPorts = {"1",     "2",     "3", "5",  "8", "022",
                                              "65535", "70000", "0", "-1", "x"};

InboundRule drawInboundRule(Draw& draw) {
    InboundRule rule;
    // Half of the rules allow.
    rule.action = draw.chance(2);
    if (draw.chance(2)) {
        rule.socketProtocols.emplace();
        // 0 to 2 entries, so empty protocol lists and duplicates both occur.
        for (int n = draw.upTo(2); n > 0; --n) {
            rule.socketProtocols->push_back(draw.oneOf(kProtocols));
        }
    }
    // Cases 0 and 1 each come 1 time in 5; the default takes the other 3 in 5, giving patterns
    // with '*' and '?'.
    switch (draw.upTo(4)) {
        case 0:
            rule.remoteAddress = draw.oneOf<std::string>({"any", "lan", "ANY"});
            break;
        case 1:
            rule.remoteAddress = draw.text(kAddressAlphabet, 4);
            break;
        default:
            rule.remoteAddress = draw.text(kPatternAlphabet, 5);
            break;
    }
    for (int n = draw.upTo(3); n > 0; --n) {
        // Lower is 65535 one time in 8, otherwise 1 to 8. Upper stays equal to lower for 65535 and
        // half the other times, else reaches up to lower + 4, so ranges overlap often.
        const int64_t lower = draw.chance(8) ? 65535 : 1 + draw.upTo(7);
        const int64_t upper = lower == 65535 || draw.chance(2) ? lower : lower + draw.upTo(4);
        rule.localPorts.push_back({lower, upper});
    }
    return rule;
}

FlowDescriptor drawInboundFlow(Draw& draw) {
    FlowDescriptor flow = testing::inboundFlow();
    flow.remoteAddress = draw.text(kAddressAlphabet, 5);
    // Besides plain ports, the texts include leading zeros, out-of-range, negative and non-numeric
    // forms.
    flow.localPort = draw.maybe(kLocalPorts, 12);
    flow.socketProtocol = draw.maybe(kProtocols, 8);
    flow.isLAN = draw.chance(2);
    return flow;
}

// Printed with a failing assertion so the disagreeing case can be rebuilt.
std::string describe(const FlowDescriptor& flow) {
    std::ostringstream out;
    out << "flow path=" << flow.path << " rpath=" << flow.rpath.value_or("(none)")
        << " uid=" << flow.uid << " address=" << flow.remoteAddress
        << " localPort=" << flow.localPort.value_or("(none)")
        << " remotePort=" << flow.remotePort.value_or("(none)")
        << " protocol=" << flow.socketProtocol.value_or("(none)") << " lan=" << flow.isLAN;
    return out.str();
}

template <class Rules, class Render>
std::string describe(const Rules& rules, Render render) {
    std::string text = "rules:";
    for (const auto& rule : rules) {
        text += "\n  " + render(rule);
    }
    return text;
}

TEST(RuleIndexTest, OutboundIndexAgreesWithThePlainWalk) {
    Draw draw;
    int decided = 0;
    for (int r = 0; r < kRulesets; ++r) {
        // Up to 40 rules, including the empty ruleset.
        std::vector<OutboundRule> rules(static_cast<size_t>(draw.upTo(40)));
        for (auto& rule : rules) {
            rule = drawOutboundRule(draw);
        }
        // Half of the rulesets grow by appends after they are built, as answers add rules.
        const size_t built = draw.chance(2)
                                 ? rules.size()
                                 : static_cast<size_t>(draw.upTo(static_cast<int>(rules.size())));
        OutboundRuleset ruleset({rules.begin(), rules.begin() + static_cast<ptrdiff_t>(built)});
        for (size_t i = built; i < rules.size(); ++i) {
            ruleset.append(rules[i]);
        }
        // Construction and appends together must keep every rule in list order, since the plain
        // walk uses the same list.
        ASSERT_EQ(ruleset.rules(), rules);
        for (int f = 0; f < kFlowsPerRuleset; ++f) {
            const FlowDescriptor flow = drawOutboundFlow(draw);
            const OptionalVerdict expected = testing::walkOutboundRules(flow, rules);
            decided += expected.has_value();
            // ASSERT stops at the first disagreement rather than flooding the output.
            ASSERT_EQ(ruleset.match(flow), expected)
                << describe(flow) << "\n"
                << describe(rules, [](const OutboundRule& rule) { return renderDictionary(rule); });
        }
    }
    // The draw must leave both outcomes common, or the comparison proves little.
    EXPECT_GT(decided, kRulesets * kFlowsPerRuleset / 4);
    // Decided flows must stay between 6000 and 18000 of the 24000.
    EXPECT_LT(decided, kRulesets * kFlowsPerRuleset * 3 / 4);
}

TEST(RuleIndexTest, InboundIndexAgreesWithThePlainWalk) {
    Draw draw;
    int decided = 0;
    for (int r = 0; r < kRulesets; ++r) {
        std::vector<InboundRule> rules(static_cast<size_t>(draw.upTo(40)));
        for (auto& rule : rules) {
            rule = drawInboundRule(draw);
        }
        // Built whole from the list, with no appends.
        const InboundRuleset ruleset(rules);
        ASSERT_EQ(ruleset.rules(), rules);
        for (int f = 0; f < kFlowsPerRuleset; ++f) {
            const FlowDescriptor flow = drawInboundFlow(draw);
            const OptionalVerdict expected = testing::walkInboundRules(flow, rules);
            decided += expected.has_value();
            ASSERT_EQ(ruleset.match(flow), expected)
                << describe(flow) << "\n"
                << describe(rules, [](const InboundRule& rule) { return ruleDescription(rule); });
        }
    }
    EXPECT_GT(decided, kRulesets * kFlowsPerRuleset / 4);
    EXPECT_LT(decided, kRulesets * kFlowsPerRuleset * 3 / 4);
}

}  // namespace
}  // namespace varnel
