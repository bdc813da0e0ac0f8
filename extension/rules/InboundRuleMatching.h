#pragma once

#include <vector>

#include "core/FlowDescriptor.h"
#include "core/Verdict.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The first rule in list order that concerns the flow decides; none when no rule does.
OptionalVerdict matchInboundRules(const FlowDescriptor& flow,
                                  const std::vector<InboundRule>& rules);

// Tests local port, then protocol, then remote address. A flow without a local port is allowed
// by any rule, whatever the rule's action.
OptionalVerdict matchInboundRule(const FlowDescriptor& flow, const InboundRule& rule);

}  // namespace varnel
