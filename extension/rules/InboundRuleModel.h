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

// Makes the list the whole inbound ruleset, in list order. Malformed dictionaries are skipped,
// each with one system-log line that names it by its rendering. The caller holds the ruleset's
// queue; beforeEach, when given, runs for each dictionary before it is added.
void replaceInboundRules(
    std::vector<InboundRule>& ruleset, const std::vector<InboundRuleDictionary>& list,
    const std::function<void(const InboundRuleDictionary&)>& beforeEach = nullptr);

}  // namespace varnel
