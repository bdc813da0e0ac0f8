#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rules/RuleTypes.h"

namespace varnel {

// Builds a rule from its wire form, or nothing when the dictionary is malformed (no
// "remoteAddress", or an empty list under it). Port texts that are neither a valid port nor a
// valid range are dropped without a message.
std::optional<InboundRule> makeInboundRule(const InboundRuleDictionary& dictionary);

// "Pass in tcp,udp from any to local ports 22:6000:6010 (ssh)".
std::string ruleDescription(const InboundRule& rule);
// One text per range: "80", or "1000:2000".
std::vector<std::string> localPortsDescription(const InboundRule& rule);

// Builds the rules of an inbound ruleset from its wire form, in list order. A dictionary with a
// key or text longer than kMaxRuleTextLength is skipped with one system-log line that names the
// key; a malformed one is skipped with one line that renders it. beforeEach, when given, runs
// for each dictionary within the bound before it is built.
std::vector<InboundRule> makeInboundRules(
    const std::vector<InboundRuleDictionary>& list,
    const std::function<void(const InboundRuleDictionary&)>& beforeEach = nullptr);

}  // namespace varnel
