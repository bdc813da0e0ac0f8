#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/prompt/PromptAnswer.h"

namespace varnel::app {

// Asks on a terminal: writes the summary of the flow to outputFd and reads typed lines from
// inputFd until one is understood. Blocks the calling thread while it waits for the user. The
// descriptors stay owned by the caller and must stay open while the prompt is in use.
class TerminalPrompt final : public PromptAnswerer {
  public:
    using UserNameLookup = std::function<std::optional<std::string>(const std::string& uid)>;

    TerminalPrompt(int inputFd, int outputFd, UserNameLookup userName);

    // Absent when the input ends or fails before an answer was understood.
    std::optional<Answer> answer(const FlowDescriptor& flow) override;

  private:
    bool writeText(const std::string& text);
    std::optional<std::string> readLine();

    const int inputFd_;
    const int outputFd_;
    const UserNameLookup userName_;
};

// The account name of a decimal uid, from the password database.
std::optional<std::string> systemUserName(const std::string& uid);

}  // namespace varnel::app
