#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/UserPrompt.h"
#include "platform/flow/FilterDataProviderBase.h"

namespace varnel::testing {

// An outbound TCP flow of a user's program to a public address, and an inbound one from there
// to a local server; tests and benchmarks change what they need.
inline FlowDescriptor outboundFlow() {
    return FlowDescriptor{"/usr/bin/curl", "501", std::nullopt, "2",  "93.184.216.34",
                          "50000",         "443", "tcp",        false};
}

inline FlowDescriptor inboundFlow() {
    return FlowDescriptor{"/usr/sbin/nginx", "33",  std::nullopt, "1", "93.184.216.34", "8080",
                          "50000",           "tcp", false};
}

// A flow source stand-in: records every resume ("f1 allow") and the settings it was given.
class RecordingFilterHost final : public FilterHost {
  public:
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                    NEFilterNewFlowVerdict verdict) override {
        std::lock_guard lock(mutex_);
        resumes_.push_back(flow->identifier + " " + verdictName(verdict));
    }
    void applySettings(const NEFilterSettings& settings,
                       const NEErrorCompletion& completion) override {
        {
            std::lock_guard lock(mutex_);
            appliedRules_ = settings.rules.size();
            appliedAction_ = settings.defaultAction;
        }
        completion(settingsError);
    }
    std::vector<std::string> resumes() const {
        std::lock_guard lock(mutex_);
        return resumes_;
    }

    std::optional<NSError> settingsError;  // set before start
    size_t appliedRules_ = 0;
    int appliedAction_ = -1;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> resumes_;
};

// The main application as the test scripts it: it answers every prompt with `reply`, or, with
// `fails`, lets the prompt fail without an answer. With a gate it answers only once the gate
// opens. It records the prompts and the relayed rules.
class ScriptedMainApplication final : public UserPrompt {
  public:
    bool askUser(const FlowDescriptor& flow, const PromptReplyHandler& onAnswer) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(flow);
        }
        if (gate.valid()) {
            gate.wait();
        }
        if (!fails) {
            onAnswer(reply);
        }
        return true;
    }
    bool relayOutboundAnswer(const OutboundRule& rule) override {
        std::lock_guard lock(mutex_);
        relayed_.push_back(rule);
        return true;
    }
    std::vector<FlowDescriptor> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<OutboundRule> relayed() const {
        std::lock_guard lock(mutex_);
        return relayed_;
    }

    PromptReply reply;
    bool fails = false;
    std::shared_future<void> gate;

  private:
    mutable std::mutex mutex_;
    std::vector<FlowDescriptor> asked_;
    std::vector<OutboundRule> relayed_;
};

}  // namespace varnel::testing
