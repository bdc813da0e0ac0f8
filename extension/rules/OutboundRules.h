#pragma once

#include <vector>

#include "core/FlowDescriptor.h"
#include "core/Verdict.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The first rule in list order that concerns the flow decides; none when no rule does.
OptionalVerdict matchOutboundRules(const FlowDescriptor& flow,
                                   const std::vector<OutboundRule>& rules);

// allow or drop when every condition of the rule holds for the flow, none at the first that
// fails. Values are compared as text; "path" is a plain prefix of the path or the rpath.
OptionalVerdict matchOutboundRule(const FlowDescriptor& flow, const OutboundRule& rule);

}  // namespace varnel
