#pragma once

#include <functional>
#include <vector>

#include "core/FilterState.h"
#include "core/UserPrompt.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The control channel's endpoint: one per process. In the extension it serves the main
// application's calls (the handlers live in XPCServer.cpp) and asks the user through it.
class IPCConnection : public UserPrompt {
  public:
    // The process-wide endpoint, created on first use; it serves FilterState::shared().
    static IPCConnection& instance();

    explicit IPCConnection(FilterState& state);

    // Rules: replace, clear, list.
    void sendAllRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound,
                                         const std::vector<InboundRuleDictionary>& inbound);
    void sendInboundRulesToSysexWithInbound(const std::vector<InboundRuleDictionary>& inbound);
    void sendOutboundRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound);
    void removeAllRules();
    void printRules();

    // Prompt relay.
    bool askUser(const FlowDescriptor& flow, const PromptReplyHandler& onAnswer) override;
    bool relayOutboundAnswer(const OutboundRule& rule) override;

  private:
    FilterState& state_;
};

}  // namespace varnel
