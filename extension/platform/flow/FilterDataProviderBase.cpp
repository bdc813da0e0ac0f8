/*
 * Forwards the provider's resume and settings calls to whichever FilterHost is attached, under a
 * mutex that also guards attaching, and names verdict kinds for answer lines.
 */
#include "platform/flow/FilterDataProviderBase.h"

namespace varnel {

const char* verdictName(NEFilterNewFlowVerdict verdict) {
    switch (verdict.kind()) {
        case NEFilterNewFlowVerdict::Kind::allow:
            return "allow";
        case NEFilterNewFlowVerdict::Kind::drop:
            return "drop";
        case NEFilterNewFlowVerdict::Kind::pause:
            return "pause";
    }
    // Reached only if kind holds a value outside the three enumerators.
    return "pause";
}

void NEFilterDataProvider::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                      NEFilterNewFlowVerdict verdict) {
    // The lock is held across the host call, so attach(nullptr) cannot return while a forwarded
    // call is still running.
    std::lock_guard lock(hostMutex_);
    if (host_ != nullptr) {
        host_->resumeFlow(flow, verdict);
    }
}

void NEFilterDataProvider::applySettings(const NEFilterSettings& settings,
                                         const NEErrorCompletion& completion) {
    std::lock_guard lock(hostMutex_);
    if (host_ != nullptr) {
        host_->applySettings(settings, completion);
    }
}

void NEFilterDataProvider::attach(FilterHost* host) {
    std::lock_guard lock(hostMutex_);
    host_ = host;
}

}  // namespace varnel
