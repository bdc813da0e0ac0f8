#pragma once

#include <string_view>

#include "rules/RuleTypes.h"

namespace varnel {

// True when every key and value of the rule is at most kMaxRuleTextLength bytes long;
// otherwise logs one system-log line that names the first over-long text by its key and length
// (the text itself is not written) and returns false. kind is "outbound" or "inbound".
bool withinRuleTextBound(const OutboundRule& rule, std::string_view kind);
bool withinRuleTextBound(const InboundRuleDictionary& dictionary, std::string_view kind);

}  // namespace varnel
