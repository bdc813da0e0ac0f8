#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/files/ConfigFile.h"
#include "rules/RuleTypes.h"

namespace varnel::app {

// The user's rules, in the wire types: {"outbound": [{text: text}], "inbound": [{text: [text]}]}.
struct UserRules {
    std::vector<OutboundRule> outbound;
    std::vector<InboundRuleDictionary> inbound;
    friend bool operator==(const UserRules&, const UserRules&) = default;
};

// Absent, with `error` naming the path and the place ("PATH:LINE:COLUMN: ..." for bad JSON,
// "PATH: outbound[2].action: ..." for a value of the wrong type or an unknown key).
std::optional<UserRules> parseRules(const std::string& text, const std::string& path,
                                    std::string* error);
std::string serializeRules(const UserRules& rules);

// An empty file reads as no rules.
std::optional<UserRules> readRulesFile(const std::string& path, MissingFile missing,
                                       std::string* error);
bool writeRulesFile(const std::string& path, const UserRules& rules, std::string* error);

// Whether two rules are the same rule, whatever their expiries.
bool sameRule(OutboundRule a, OutboundRule b);
bool sameRule(InboundRuleDictionary a, InboundRuleDictionary b);

// Adds the rule unless the same rule is already there. True when it was added.
bool addOutboundRuleOnce(UserRules& rules, const OutboundRule& rule);

// Makes the rule the first of its direction, so that it decides before the older ones; the
// same rule with another expiry is replaced.
void putRuleFirst(UserRules& rules, const OutboundRule& rule);
void putRuleFirst(UserRules& rules, const InboundRuleDictionary& rule);

}  // namespace varnel::app
