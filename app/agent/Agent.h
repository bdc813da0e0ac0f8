#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/agent/Scheduler.h"
#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"
#include "app/prompt/PromptAnswer.h"
#include "app/prompt/PromptPresenter.h"
#include "control/AppCommunication.h"
#include "control/ProviderClient.h"

namespace varnel::app {

struct AgentFiles {
    std::string rulesPath;
    std::string settingsPath;
};

// How prompts are answered: by a fixed policy, or by a person through a presenter (the
// terminal, notifications, or both). timeLimit is how long the extension waits for an answer.
struct AgentPrompts {
    PromptAnswerer* policy = nullptr;
    PromptPresenter* presenter = nullptr;
    std::chrono::seconds timeLimit{120};
};

// The running main application: keeps a registration with the extension, pushes the user's
// rules, options and switches on every (re)connection, and answers prompts.
//
// Everything but the AppCommunication entry points, answerFromPresenter, connectionLost and
// rulesFileChanged, which only post work, runs on the scheduler's thread. So the files are read
// and written only on that thread (and under the rules file's lock, which the one-shot commands
// take too). A person's prompts stay open while the agent goes on: each is shown with its
// deadline, prompts of the same program, user and direction are shown as one and settled by one
// answer, and a prompt whose deadline passed stays answerable: its answer is saved and pushed,
// so it decides the next connection. Time-limited rules are removed, and the rest pushed, by a
// timer armed for the earliest expiry. The client, scheduler, presenter and clock must outlive
// the agent.
class Agent final : public AppCommunication {
  public:
    static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
    static constexpr std::chrono::milliseconds kLongestRetryDelay{30000};
    // An answer given this close to the deadline may reach the extension too late: it is also
    // pushed as a rule.
    static constexpr std::chrono::seconds kDeadlineMargin{2};
    // Prompts whose deadline passed are kept this many at most, the oldest given up first.
    static constexpr size_t kMostLatePrompts = 32;
    static constexpr size_t kMostDecisionsKept = 20;

    // onFatal runs (on the scheduler's thread) when the agent cannot go on: the files cannot
    // be read, or the terminal closed.
    Agent(ProviderClient& client, std::string extensionBundle, AgentFiles files,
          AgentPrompts prompts, Scheduler& scheduler, const RuleClock& clock,
          std::function<void(const std::string&)> onFatal);

    // The presenter prompts are shown on (instead of the one given at construction); before
    // start().
    void setPresenter(PromptPresenter* presenter) { prompts_.presenter = presenter; }
    // Posts the first connection attempt.
    void start();

    // The rules file was replaced or written by another program: its expiries may have changed.
    // May be called from any thread.
    void rulesFileChanged();
    // A presenter's answer; may be called from any thread.
    void answerFromPresenter(uint64_t id, const Answer& answer);
    // The terminal's input ended: prompts cannot be answered there any more. Any thread.
    void inputEnded();

    void sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) override;
    void askUserWithPath(const FlowDescriptor& flow,
                         std::function<void(const PromptReply&)> reply) override;

    // On the scheduler's thread: the prompts waiting for an answer, an answer by id, the
    // latest decisions (newest first).
    std::vector<PromptView> pendingPrompts() const;
    AnswerOutcome answerPrompt(uint64_t id, const Answer& answer);
    std::vector<Decision> recentDecisions() const;

  private:
    struct OpenPrompt {
        uint64_t id = 0;
        FlowDescriptor flow;
        // Empty once the deadline passed (the extension let the flow through).
        std::function<void(const PromptReply&)> reply;
        WallClock::time_point deadline;
    };
    // Prompts of one program, user and direction; the first is the one shown.
    struct PromptGroup {
        uint64_t id = 0;
        std::vector<OpenPrompt> members;
    };

    void connect();
    void onRegistered(bool registered);
    void onConnectionLost();
    bool pushEverything();
    void scheduleRetry();
    void receivePrompt(const FlowDescriptor& flow,
                       const std::function<void(const PromptReply&)>& reply);
    void answerWithPolicy(const FlowDescriptor& flow,
                          const std::function<void(const PromptReply&)>& reply);
    void deadlinePassed(uint64_t promptId);
    PromptView viewOf(const PromptGroup& group) const;
    // Saves the rule an answer makes; for inbound flows also returns the reply's ruleset.
    bool saveAnswer(const FlowDescriptor& flow, const Answer& answer, bool push,
                    std::optional<std::vector<InboundRuleDictionary>>* inboundSent);
    void stop(const std::string& why);
    void addRelayedRule(const OutboundRule& rule);
    void expireRules();
    void armExpiryTimer(const UserRules& rules);

    ProviderClient& client_;
    const std::string extensionBundle_;
    const AgentFiles files_;
    AgentPrompts prompts_;
    Scheduler& scheduler_;
    const RuleClock& clock_;
    const std::function<void(const std::string&)> onFatal_;
    // Used only on the scheduler's thread.
    int failedAttempts_ = 0;
    bool connected_ = false;
    bool stopped_ = false;
    // Each registration counts: the end of an earlier connection is not the current one's.
    uint64_t connectionGeneration_ = 0;
    // Only the timer of the latest arming removes rules; earlier ones find it changed.
    uint64_t expiryTimerGeneration_ = 0;
    uint64_t nextPromptId_ = 1;
    std::vector<PromptGroup> groups_;
    std::deque<Decision> decisions_;
};

// The agent's prompts for other threads (the session bus): each call runs on the agent's
// scheduler and waits for it, at most kWait.
class AgentPromptService final : public PromptService {
  public:
    static constexpr std::chrono::seconds kWait{5};
    AgentPromptService(Agent& agent, Scheduler& scheduler) : agent_(agent), scheduler_(scheduler) {}
    std::optional<std::vector<PromptView>> pendingPrompts() override;
    AnswerOutcome answerPrompt(uint64_t id, const Answer& answer) override;
    std::optional<std::vector<Decision>> recentDecisions() override;

  private:
    Agent& agent_;
    Scheduler& scheduler_;
};

}  // namespace varnel::app
