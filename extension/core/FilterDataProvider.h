#pragma once

#include <memory>

#include "core/FilterState.h"
#include "core/FlowDescription.h"
#include "core/UserPrompt.h"
#include "platform/flow/FilterDataProviderBase.h"

namespace varnel {

// The filter provider the flow source drives. It keeps no state of its own: everything lives
// in FilterState. An undecided flow is paused and handed to notificationsQueue.
class FilterDataProvider final : public NEFilterDataProvider {
  public:
    // prompt and state must outlive the provider and every flow it pauses.
    explicit FilterDataProvider(UserPrompt& prompt, FilterState& state = FilterState::shared(),
                                IdentifyProcess identify = nullptr);

    // Asks for every new flow: no platform rules, the filter-data default action.
    void startFilterWithCompletionHandler(const NEErrorCompletion& completion) override;
    // Completes at once; no state changes.
    void stopFilterWithReason(int reason, const std::function<void()>& completion) override;
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override;

  private:
    UserPrompt& prompt_;
    FilterState& state_;
    const IdentifyProcess identify_;  // null: the process-wide identity lookup
};

}  // namespace varnel
