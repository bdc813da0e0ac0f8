#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/UserPrompt.h"
#include "rules/RuleTypes.h"

namespace varnel {

// Conversions between the channel's JSON values and the system's types. Every reader checks
// the type of every value before anything is built: on a mismatch it gives nothing and, when
// why is given, says what was wrong.

std::optional<bool> boolFromJSON(const nlohmann::json& value, std::string* why);
std::optional<OutboundRule> outboundRuleFromJSON(const nlohmann::json& value, std::string* why);
std::optional<std::vector<OutboundRule>> outboundRulesFromJSON(const nlohmann::json& value,
                                                               std::string* why);
std::optional<InboundRuleDictionary> inboundRuleFromJSON(const nlohmann::json& value,
                                                         std::string* why);
std::optional<std::vector<InboundRuleDictionary>> inboundRulesFromJSON(const nlohmann::json& value,
                                                                       std::string* why);

nlohmann::json toJSON(const OutboundRule& rule);
nlohmann::json toJSON(const std::vector<OutboundRule>& rules);
nlohmann::json toJSON(const InboundRuleDictionary& rule);
nlohmann::json toJSON(const std::vector<InboundRuleDictionary>& rules);

// The prompt message's params: the nine fields in order, absent ones as null.
nlohmann::json::array_t promptParams(const FlowDescriptor& flow);
std::optional<FlowDescriptor> flowFromPromptParams(const nlohmann::json& params, std::string* why);

// The prompt's reply values: [inbound list | null, verdict text | null, outbound rule | null].
nlohmann::json::array_t promptResult(const PromptReply& reply);
std::optional<PromptReply> promptReplyFromResult(const nlohmann::json& result, std::string* why);

// Checks that params is an array of exactly count values.
bool hasParamCount(const nlohmann::json& params, size_t count, std::string* why);

}  // namespace varnel
