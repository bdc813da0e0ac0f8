#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/prompt/PromptPresenter.h"

namespace varnel::app {

// Asks on a terminal: writes the summary of the prompt shown first to outputFd and reads typed
// lines from inputFd on a thread of its own, until one is understood; that answer goes to
// onAnswer. Prompts shown while one is open wait their turn; a prompt whose deadline passed
// gives its turn to the next one and waits behind it (still answerable). onInputEnded runs once
// when the input ends or fails. The descriptors stay owned by the caller and must stay open
// while the prompt is in use.
class TerminalPrompt final : public PromptPresenter {
  public:
    using UserNameLookup = std::function<std::optional<std::string>(const std::string& uid)>;

    TerminalPrompt(int inputFd, int outputFd, UserNameLookup userName, PresenterAnswer onAnswer,
                   std::function<void()> onInputEnded);
    // Stops reading; no callback runs after it returns.
    ~TerminalPrompt() override;
    TerminalPrompt(const TerminalPrompt&) = delete;
    TerminalPrompt& operator=(const TerminalPrompt&) = delete;

    // Starts reading the input. False when the thread cannot be set up.
    bool start();

    void show(const PromptView& view) override;
    void withdraw(uint64_t id, Withdrawal why) override;

  private:
    void readLines();
    void handleLine(const std::string& line);
    // Shows the first prompt of the queue, if any. Called with mutex_ held.
    void showFirst();
    bool writeText(const std::string& text);

    const int inputFd_;
    const int outputFd_;
    const UserNameLookup userName_;
    const PresenterAnswer onAnswer_;
    const std::function<void()> onInputEnded_;
    int stopFd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    // Prompts in the order they are asked; the first is on the screen. Guarded by mutex_.
    std::deque<PromptView> queue_;
};

// The account name of a decimal uid, from the password database.
std::optional<std::string> systemUserName(const std::string& uid);

}  // namespace varnel::app
