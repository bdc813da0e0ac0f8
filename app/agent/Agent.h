#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/agent/Scheduler.h"
#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"
#include "app/prompt/PromptAnswer.h"
#include "control/AppCommunication.h"
#include "control/ProviderClient.h"

namespace varnel::app {

struct AgentFiles {
    std::string rulesPath;
    std::string settingsPath;
};

// The running main application: keeps a registration with the extension, pushes the user's
// rules, options and switches on every (re)connection, and answers prompts.
//
// Everything but the two AppCommunication entry points runs on the scheduler's thread; those
// two and rulesFileChanged, called on other threads, only post work there. So prompts are
// answered one at a time, and the files are read and written only on that thread (and under the
// rules file's lock, which the one-shot commands take too). Time-limited rules are removed, and
// the rest pushed, by a timer armed for the earliest expiry. The client, scheduler, answerer and
// clock must outlive the agent.
class Agent final : public AppCommunication {
  public:
    static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
    static constexpr std::chrono::milliseconds kLongestRetryDelay{30000};
    // The client reports no connection loss of its own: a status query is the probe.
    static constexpr std::chrono::milliseconds kConnectionCheckInterval{5000};

    // onFatal runs (on the scheduler's thread) when the agent cannot go on: the files cannot
    // be read, or the terminal closed.
    Agent(ProviderClient& client, std::string extensionBundle, AgentFiles files,
          PromptAnswerer& answerer, Scheduler& scheduler, const RuleClock& clock,
          std::function<void(const std::string&)> onFatal);

    // Posts the first connection attempt.
    void start();

    // The rules file was replaced or written by another program: its expiries may have changed.
    // May be called from any thread.
    void rulesFileChanged();

    void sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) override;
    void askUserWithPath(const FlowDescriptor& flow,
                         std::function<void(const PromptReply&)> reply) override;

  private:
    void connect();
    void onRegistered(bool registered);
    bool pushEverything();
    void scheduleRetry();
    void checkConnection();
    void answerPrompt(const FlowDescriptor& flow,
                      const std::function<void(const PromptReply&)>& reply);
    void addRelayedRule(const OutboundRule& rule);
    void expireRules();
    void armExpiryTimer(const UserRules& rules);

    ProviderClient& client_;
    const std::string extensionBundle_;
    const AgentFiles files_;
    PromptAnswerer& answerer_;
    Scheduler& scheduler_;
    const RuleClock& clock_;
    const std::function<void(const std::string&)> onFatal_;
    // Used only on the scheduler's thread.
    int failedAttempts_ = 0;
    bool connected_ = false;
    bool stopped_ = false;
    // Only the timer of the latest arming removes rules; earlier ones find it changed.
    uint64_t expiryTimerGeneration_ = 0;
};

}  // namespace varnel::app
