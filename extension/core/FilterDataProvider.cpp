#include "core/FilterDataProvider.h"

#include "core/DeferredVerdicts.h"
#include "core/FlowDecision.h"
#include "identity/XPCInfo.h"
#include "platform/dispatch/Log.h"
#include "platform/dispatch/StageCounters.h"

namespace varnel {

namespace {

// Hands a decision to the kernel's cache, keyed by what the kernel sees as the process
// connects. The responsible process is watched before the identity the decision was made with
// is confirmed, so that it cannot change unseen between the two; the cache itself refuses the
// entry when a change began after `generation` was taken or the process no longer runs what it
// ran as it connected.
void recordDecision(const NEFilterFlow& flow, const FlowDescriptor& descriptor, Verdict verdict,
                    uint64_t generation, VerdictCache& cache, const IdentifyProcess& identify) {
    const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(&flow);
    if (socketFlow == nullptr) return;
    std::optional<VerdictCacheKey> key =
        makeVerdictCacheKey(*socketFlow, descriptor.uid, generation);
    if (!key) return;
    const ProcessCredentials& owner = socketFlow->connectRecord->credentials;
    int32_t responsible = responsibleApp().getResponsiblePID(owner.pid);
    if (!cache.watchResponsible(responsible)) return;
    std::optional<ProcessIdentity> identity =
        identify ? identify(flow.sourceAppAuditToken) : identifyProcess(flow.sourceAppAuditToken);
    if (identity != ProcessIdentity{descriptor.path, descriptor.uid, descriptor.rpath} ||
        responsibleApp().getResponsiblePID(owner.pid) != responsible) {
        return;
    }
    cache.record(*key, owner.pid, owner.startTime, verdict == Verdict::allow);
}

}  // namespace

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
    VerdictCache* cache = state_.verdictCache();
    std::optional<uint64_t> generation = cache ? cache->generation() : std::nullopt;
    OptionalVerdict decision;
    {
        StageTimer timer(FlowStage::decision);
        decision = decideFlow(*descriptor, state_);
    }
    if (decision && generation) {
        recordDecision(*flow, *descriptor, *decision, *generation, *cache, identify_);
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
