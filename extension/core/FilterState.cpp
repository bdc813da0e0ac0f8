#include "core/FilterState.h"

#include <cassert>

namespace varnel {

FilterState& FilterState::shared() {
    // Intentionally leaked: process-wide state lives until the process ends, and its queues'
    // workers may still run while static destructors do.
    static FilterState* state = new FilterState;
    return *state;
}

InboundRuleset& FilterState::inboundRules() {
    assert(inboundRulesQueue().isCurrent() && "inboundRules is touched only on its queue");
    return inboundRules_.get();
}

OutboundRuleset& FilterState::outboundRules() {
    assert(outboundRulesQueue().isCurrent() && "outboundRules is touched only on its queue");
    return outboundRules_.get();
}

}  // namespace varnel
