#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/prompt/PromptPresenter.h"

namespace varnel::app {

// The agent's session-bus service: the object kObjectPath with interface kInterface on the
// agent's well-known name (list pending prompts, answer one by id, list recent decisions),
// served from `service`, on a thread of its own. Everything that touches the bus runs on that
// thread; other threads hand it work with post().
class AgentBus {
  public:
    static constexpr const char* kObjectPath = "/org/varnel/Varnel";
    static constexpr const char* kInterface = "org.varnel.Varnel1";

    // Uses `bus` (already holding the agent's name) from its own thread only, from start() on.
    AgentBus(sd_bus* bus, PromptService& service);
    // Stops the thread; posted work that has not run is dropped.
    ~AgentBus();
    AgentBus(const AgentBus&) = delete;
    AgentBus& operator=(const AgentBus&) = delete;

    // Exports the object and starts the thread. False, with `error` set, on failure.
    bool start(std::string* error);
    // Runs work on the bus's thread. Any thread.
    void post(std::function<void(sd_bus*)> work);

    // sd-bus's method handlers; `self` is the AgentBus.
    static int listPending(sd_bus_message* call, void* self, sd_bus_error* error);
    static int answer(sd_bus_message* call, void* self, sd_bus_error* error);
    static int recentDecisions(sd_bus_message* call, void* self, sd_bus_error* error);

  private:
    void run();

    sd_bus* const bus_;
    PromptService& service_;
    sd_bus_slot* objectSlot_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::function<void(sd_bus*)>> work_;  // guarded by mutex_
    bool stopping_ = false;                          // guarded by mutex_
};

// Prompts as desktop notifications (org.freedesktop.Notifications): the flow's summary with the
// actions Allow, Block and, for outbound flows with a remote port, the port-narrowed ones;
// resident until answered or withdrawn. An action answers through onAnswer. When the service
// offers no actions, the notification says how to answer from a terminal instead.
class NotificationPresenter final : public PromptPresenter {
  public:
    using UserNameLookup = std::function<std::optional<std::string>(const std::string& uid)>;
    NotificationPresenter(AgentBus& bus, UserNameLookup userName, PresenterAnswer onAnswer);
    ~NotificationPresenter() override;

    // Asks the service for its capabilities and listens for its signals.
    void start();
    void show(const PromptView& view) override;
    void withdraw(uint64_t id, Withdrawal why) override;

    // Used on the bus's thread only.
    struct State;

  private:
    AgentBus& bus_;
    const std::shared_ptr<State> state_;
};

// The running agent's prompts, reached over the session bus (varnelctl pending, answer).
class BusPromptClient final : public PromptService {
  public:
    explicit BusPromptClient(std::string busName) : busName_(std::move(busName)) {}
    std::optional<std::vector<PromptView>> pendingPrompts() override;
    AnswerOutcome answerPrompt(uint64_t id, const Answer& answer) override;
    std::optional<std::vector<Decision>> recentDecisions() override;

  private:
    const std::string busName_;
};

}  // namespace varnel::app
