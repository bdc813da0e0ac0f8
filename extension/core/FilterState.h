#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/flow/VerdictCache.h"
#include "rules/InboundRuleMatching.h"
#include "rules/OutboundRules.h"

namespace varnel {

// A switch or option: read anywhere without a queue, written only inside the queue that
// guards its direction. Relaxed ordering is enough: a flow decided while a value changes may
// see the old value or the new one, never a torn one.
class RelaxedBool {
  public:
    explicit RelaxedBool(bool initial) : value_(initial) {}
    bool get() const { return value_.load(std::memory_order_relaxed); }
    void set(bool value) { value_.store(value, std::memory_order_relaxed); }

  private:
    std::atomic<bool> value_;
};

// A value created on its first use, exactly once even when several threads arrive together.
template <class T>
class Lazy {
  public:
    template <class... Args>
    T& get(Args&&... args) {
        std::call_once(once_, [&] { value_ = std::make_unique<T>(std::forward<Args>(args)...); });
        return *value_;
    }

  private:
    std::once_flag once_;
    std::unique_ptr<T> value_;
};

// Everything that steers the extension's decisions: two switches, six options, the two
// rulesets and the three queues of the flow path. Nothing is stored on disk: the state starts
// at its initial values and the main application sends the rest.
class FilterState {
  public:
    // The process-wide state, created on first use and never destroyed.
    static FilterState& shared();

    FilterState() = default;
    FilterState(const FilterState&) = delete;
    FilterState& operator=(const FilterState&) = delete;

    // Written on inboundRulesQueue.
    RelaxedBool& filterInbound() { return filterInbound_.get(false); }
    RelaxedBool& rapportdOption() { return rapportdOption_.get(true); }
    RelaxedBool& dynportsOption() { return dynportsOption_.get(true); }
    // Written on outboundRulesQueue.
    RelaxedBool& filterOutbound() { return filterOutbound_.get(false); }
    RelaxedBool& dnsOption() { return dnsOption_.get(true); }
    RelaxedBool& rootOption() { return rootOption_.get(true); }
    RelaxedBool& lanOption() { return lanOption_.get(true); }
    RelaxedBool& systemOption() { return systemOption_.get(true); }

    // Read and written only inside inboundRulesQueue (checked in debug builds). A received
    // ruleset is built, index and all, before entering the queue and swapped in inside it; the
    // old one is swapped out and destroyed after leaving it.
    InboundRuleset& inboundRules();
    // Read and written only inside outboundRulesQueue (checked in debug builds), replaced the
    // same way; the answer path appends to it inside the queue.
    OutboundRuleset& outboundRules();

    // Guards inboundRules and every write of filterInbound, rapportdOption, dynportsOption.
    SerialQueue& inboundRulesQueue() {
        return inboundRulesQueue_.get("inboundRulesQueue", QueuePriority::background);
    }
    // Guards outboundRules and every write of filterOutbound and the four outbound options.
    SerialQueue& outboundRulesQueue() {
        return outboundRulesQueue_.get("outboundRulesQueue", QueuePriority::background);
    }
    // Runs paused-flow work items one at a time, in the order the flows were paused.
    SerialQueue& notificationsQueue() {
        return notificationsQueue_.get("notificationsQueue", QueuePriority::defaultClass);
    }

    // The kernel's cache of decisions, when there is one; set before the first flow.
    VerdictCache* verdictCache() const { return verdictCache_.load(); }
    void setVerdictCache(VerdictCache* cache) { verdictCache_.store(cache); }

    // Runs `change` (a change of rules, switches or options) inside `queue`, with the kernel's
    // cached decisions set aside from before it begins until after it is done.
    template <class Change>
    void changeDecisions(SerialQueue& queue, Change&& change) {
        VerdictCache* cache = verdictCache();
        if (cache != nullptr) cache->beginChange();
        queue.sync(std::forward<Change>(change));
        if (cache != nullptr) cache->endChange();
    }

  private:
    std::atomic<VerdictCache*> verdictCache_{nullptr};
    Lazy<RelaxedBool> filterInbound_, rapportdOption_, dynportsOption_;
    Lazy<RelaxedBool> filterOutbound_, dnsOption_, rootOption_, lanOption_, systemOption_;
    Lazy<InboundRuleset> inboundRules_;
    Lazy<OutboundRuleset> outboundRules_;
    // Declared last: destroyed first, so queued work never outlives the state it touches.
    Lazy<SerialQueue> inboundRulesQueue_, outboundRulesQueue_, notificationsQueue_;
};

}  // namespace varnel
