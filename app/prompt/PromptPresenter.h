#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/files/RuleExpiry.h"
#include "app/prompt/PromptAnswer.h"
#include "core/FlowDescriptor.h"

namespace varnel::app {

// One prompt as a person sees it: a flow that no rule decides, with the connections of the same
// program, user and direction that wait behind it.
struct PromptView {
    uint64_t id = 0;
    FlowDescriptor flow;
    // Further connections of the same program, user and direction that one answer settles.
    size_t moreWaiting = 0;
    // When the extension stops waiting and lets the connection through.
    WallClock::time_point deadline;
    // The deadline passed: the connection was let through once; an answer still becomes a rule.
    bool late = false;
    friend bool operator==(const PromptView&, const PromptView&) = default;
};

enum class Withdrawal { answered, forgotten };

// Where prompts are shown: the terminal, desktop notifications. Called on the agent's thread
// only; answers go back through the callback the presenter was made with.
class PromptPresenter {
  public:
    virtual ~PromptPresenter() = default;
    // A new prompt, or a change of one already shown (more waiting, deadline passed).
    virtual void show(const PromptView& view) = 0;
    // The prompt is settled (answered here or elsewhere) or given up: stop showing it.
    virtual void withdraw(uint64_t id, Withdrawal why) = 0;
};

// Answers given to a presenter: the prompt's id and the answer. May be called on any thread.
using PresenterAnswer = std::function<void(uint64_t id, const Answer& answer)>;

// Shows every prompt on each of several presenters (the terminal and notifications).
class PresenterFanOut final : public PromptPresenter {
  public:
    explicit PresenterFanOut(std::vector<PromptPresenter*> presenters)
        : presenters_(std::move(presenters)) {}
    void show(const PromptView& view) override {
        for (PromptPresenter* presenter : presenters_) {
            presenter->show(view);
        }
    }
    void withdraw(uint64_t id, Withdrawal why) override {
        for (PromptPresenter* presenter : presenters_) {
            presenter->withdraw(id, why);
        }
    }

  private:
    const std::vector<PromptPresenter*> presenters_;
};

// A settled prompt, for the list of recent decisions.
struct Decision {
    WallClock::time_point at;
    FlowDescriptor flow;
    Answer answer;
    // Answered after the deadline: the connection itself had been let through.
    bool late = false;
    // Connections settled by this one answer.
    size_t connections = 1;
};

// What an answer given by id did.
struct AnswerOutcome {
    enum class Status { settled, unknownPrompt, portNotOffered, unavailable } status;
    // For people: what happened ("Allowed ...; the rule applies from the next connection").
    std::string message;
};

// The running agent's prompts, reached from other programs (the session bus) and the command
// line's client of it.
class PromptService {
  public:
    virtual ~PromptService() = default;
    virtual std::optional<std::vector<PromptView>> pendingPrompts() = 0;
    virtual AnswerOutcome answerPrompt(uint64_t id, const Answer& answer) = 0;
    virtual std::optional<std::vector<Decision>> recentDecisions() = 0;
};

// The text shared by the presenters: "curl: 3 more connections waiting".
std::string waitingText(const PromptView& view);

}  // namespace varnel::app
