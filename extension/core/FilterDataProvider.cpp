#include "core/FilterDataProvider.h"

#include "core/DeferredVerdicts.h"
#include "core/FlowDecision.h"
#include "platform/dispatch/Log.h"
#include "platform/dispatch/StageCounters.h"

namespace varnel {

FilterDataProvider::FilterDataProvider(UserPrompt& prompt, FilterState& state,
                                       IdentifyProcess identify)
    : prompt_(prompt), state_(state), identify_(std::move(identify)) {}

void FilterDataProvider::startFilterWithCompletionHandler(const NEErrorCompletion& completion) {
    NEFilterSettings settings({}, kNEFilterActionFilterData);
    applySettings(settings, [completion](const std::optional<NSError>& error) {
        if (error) {
            NSLog("Failed to apply filter settings: " + error->localizedDescription);
        }
        completion(error);
    });
}

void FilterDataProvider::stopFilterWithReason(int, const std::function<void()>& completion) {
    completion();
}

NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(
    const std::shared_ptr<NEFilterFlow>& flow) {
    std::optional<FlowDescriptor> descriptor =
        identify_ ? describeFlow(*flow, identify_) : describeFlow(*flow);
    if (!descriptor) {
        return NEFilterNewFlowVerdict::allowVerdict();
    }
    OptionalVerdict decision;
    {
        StageTimer timer(FlowStage::decision);
        decision = decideFlow(*descriptor, state_);
    }
    if (!decision) {
        std::shared_ptr<NEFilterDataProvider> self = shared_from_this();
        state_.notificationsQueue().async([self, descriptor = *descriptor, flow, this] {
            resolvePausedFlow(self, descriptor, flow, prompt_, state_);
        });
        return NEFilterNewFlowVerdict::pauseVerdict();
    }
    return *decision == Verdict::allow ? NEFilterNewFlowVerdict::allowVerdict()
                                       : NEFilterNewFlowVerdict::dropVerdict();
}

}  // namespace varnel
