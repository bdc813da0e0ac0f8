#pragma once

#include "core/FilterState.h"
#include "core/FlowDescriptor.h"
#include "core/Verdict.h"

namespace varnel {

// The policy: the switch of the flow's direction, the fixed exemptions and the options, then
// the ruleset of that direction, matched inside its queue. Only a rule can drop; none means the
// user is to be asked. Must not be called from a rules queue.
OptionalVerdict decideFlow(const FlowDescriptor& flow, FilterState& state = FilterState::shared());

}  // namespace varnel
