#pragma once

#include <ostream>
#include <string>

#include "app/agent/Agent.h"
#include "app/cli/CommandLine.h"
#include "app/files/RuleExpiry.h"
#include "app/prompt/PromptPresenter.h"
#include "control/ProviderClient.h"

namespace varnel::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr char kUnreachable[] = "VarnelExtension is not running or refused the connection";

struct CommandContext {
    ProviderClient& client;
    std::string extensionBundle;
    AgentFiles files;
    std::ostream& out;
    std::ostream& err;
    const RuleClock& clock;
    // The running agent's prompts (pending, answer).
    PromptService& prompts;
};

// Runs one of the one-shot commands (every command but watch): the saved files change first,
// then the extension is told. Returns the exit status.
int runCommand(const Invocation& invocation, CommandContext& context);

}  // namespace varnel::app
