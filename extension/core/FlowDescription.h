#pragma once

#include <functional>
#include <optional>

#include "core/FlowDescriptor.h"
#include "identity/ProcessInfo.h"
#include "platform/flow/FlowModel.h"

namespace varnel {

using IdentifyProcess = std::function<std::optional<ProcessIdentity>(const AuditToken&)>;

// The descriptor of a new flow, or nothing when the flow has no process identity, is not a
// socket flow, or has no remote host endpoint. The identity is asked first, for every flow.
std::optional<FlowDescriptor> describeFlow(const NEFilterFlow& flow,
                                           const IdentifyProcess& identify);
std::optional<FlowDescriptor> describeFlow(const NEFilterFlow& flow);

}  // namespace varnel
