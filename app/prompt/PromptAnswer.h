#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/UserPrompt.h"
#include "rules/RuleTypes.h"

namespace varnel::app {

// The user's decision about one flow.
struct Answer {
    bool allow = false;
    // Outbound only: the rule concerns the flow's remote port and protocol alone.
    bool onlyThisPort = false;
    // The rule ends after kAnswerLifetime instead of lasting until it is removed.
    bool forAnHour = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};

inline constexpr std::chrono::hours kAnswerLifetime{1};

// Where answers come from: the terminal, or a fixed policy.
class PromptAnswerer {
  public:
    virtual ~PromptAnswerer() = default;
    // Absent when no answer can be given any more (the terminal closed).
    virtual std::optional<Answer> answer(const FlowDescriptor& flow) = 0;
};

// The same answer to every prompt (--answer allow|deny).
class PolicyAnswerer final : public PromptAnswerer {
  public:
    explicit PolicyAnswerer(bool allow) : allow_(allow) {}
    std::optional<Answer> answer(const FlowDescriptor&) override { return Answer{allow_, false}; }

  private:
    const bool allow_;
};

bool isInboundFlow(const FlowDescriptor& flow);

// The last component of a program path: the inbound rule's service name.
std::string serviceNameOf(const std::string& path);

// The inbound rule an answer about an inbound flow makes: the program's file name as service,
// any remote host, the flow's local port and protocol; the action key when allowed.
InboundRuleDictionary inboundRuleFor(const FlowDescriptor& flow, const Answer& answer);

// The reply to send for an answer. An inbound flow gets the whole new inbound ruleset (the
// current one, plus the rule for the flow's local port unless an equal rule is already there)
// and a verdict text; any other flow gets one outbound rule for the program.
PromptReply promptReplyFor(const FlowDescriptor& flow, const Answer& answer,
                           const std::vector<InboundRuleDictionary>& currentInbound);

}  // namespace varnel::app
