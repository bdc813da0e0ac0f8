#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/NSError.h"
#include "platform/flow/FlowModel.h"

namespace varnel {

// A rule of the platform's own filter; the extension never sets any.
struct NEFilterRule {};

// The platform's filter-data action: every new flow is handed to the provider.
inline constexpr int kNEFilterActionFilterData = 4;

struct NEFilterSettings {
    NEFilterSettings(std::vector<NEFilterRule> rulesIn, int defaultActionIn)
        : rules(std::move(rulesIn)), defaultAction(defaultActionIn) {}
    std::vector<NEFilterRule> rules;
    int defaultAction;
};

using NEErrorCompletion = std::function<void(const std::optional<NSError>&)>;

// What a flow source offers the provider it drives.
class FilterHost {
  public:
    virtual ~FilterHost() = default;
    // Resumes a paused flow; a second resume of the same flow is ignored.
    virtual void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                            NEFilterNewFlowVerdict verdict) = 0;
    virtual void applySettings(const NEFilterSettings& settings,
                               const NEErrorCompletion& completion) = 0;
};

// The base of the filter provider. The flow source creates the provider, attaches itself and
// calls the three operations; the provider reaches the source back through resumeFlow and
// applySettings. Held by shared pointer so that a paused flow's work item keeps it alive.
class NEFilterDataProvider : public std::enable_shared_from_this<NEFilterDataProvider> {
  public:
    virtual ~NEFilterDataProvider() = default;

    virtual void startFilterWithCompletionHandler(const NEErrorCompletion& completion) = 0;
    virtual void stopFilterWithReason(int reason, const std::function<void()>& completion) = 0;
    // Must return promptly: it never waits for the user.
    virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) = 0;

    // Both are ignored once no source is attached (the source has stopped).
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, NEFilterNewFlowVerdict verdict);
    void applySettings(const NEFilterSettings& settings, const NEErrorCompletion& completion);

    // host must outlive its attachment; attach(nullptr) detaches.
    void attach(FilterHost* host);

  private:
    std::mutex hostMutex_;
    FilterHost* host_ = nullptr;  // guarded by hostMutex_
};

// Delivers new flows to a provider. run() creates the provider with makeProvider, starts the
// filter, feeds flows until the source ends, and returns the program's exit status.
class FlowSource : public FilterHost {
  public:
    using ProviderFactory = std::function<std::shared_ptr<NEFilterDataProvider>()>;
    virtual int run(const ProviderFactory& makeProvider) = 0;
};

}  // namespace varnel
