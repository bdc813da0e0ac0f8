#pragma once

#include <functional>

#include "core/FlowDescriptor.h"
#include "core/UserPrompt.h"
#include "rules/RuleTypes.h"

namespace varnel {

// What the main application exports on its connection: the extension calls it back.
class AppCommunication {
  public:
    virtual ~AppCommunication() = default;
    // One-way: the rule the extension appended after an outbound answer.
    virtual void sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) = 0;
    // The prompt about one flow. reply must be called exactly once, from any thread.
    virtual void askUserWithPath(const FlowDescriptor& flow,
                                 std::function<void(const PromptReply&)> reply) = 0;
};

}  // namespace varnel
