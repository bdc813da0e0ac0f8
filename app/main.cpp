#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/Agent.h"
#include "app/agent/EventLoop.h"
#include "app/cli/CommandLine.h"
#include "app/cli/Commands.h"
#include "app/files/AppPaths.h"
#include "app/files/RuleExpiry.h"
#include "app/platform/ChannelClient.h"
#include "app/platform/FileWatcher.h"
#include "app/platform/SessionBusName.h"
#include "app/prompt/TerminalPrompt.h"
#include "platform/dispatch/Log.h"

namespace {

using namespace varnel::app;

constexpr char kProgramName[] = "Varnel";

// The terminal to ask on: the controlling terminal when there is one, else standard input and
// output (answers may then come from a pipe).
struct PromptTerminal {
    int input = STDIN_FILENO;
    int output = STDOUT_FILENO;
    bool opened = false;

    PromptTerminal() {
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty >= 0) {
            input = output = tty;
            opened = true;
        }
    }
    ~PromptTerminal() {
        if (opened) {
            close(input);
        }
    }
    PromptTerminal(const PromptTerminal&) = delete;
    PromptTerminal& operator=(const PromptTerminal&) = delete;
};

int watch(const Invocation& invocation, std::unique_ptr<varnel::ProviderClient> client,
          const std::string& extensionBundle, const AgentFiles& files, const RuleClock& clock) {
    SessionBusName busName;
    std::string error;
    switch (busName.claim(VARNEL_MAIN_BUNDLE_IDENTIFIER, &error)) {
        case SessionBusName::Result::owned:
            break;
        case SessionBusName::Result::takenByAnother:
            std::cerr << kProgramName << ": another instance of Varnel is already running (it owns "
                      << VARNEL_MAIN_BUNDLE_IDENTIFIER << " on the session bus)\n";
            return kExitFailure;
        case SessionBusName::Result::noSessionBus:
            std::cerr << kProgramName << ": warning: no session bus (" << error
                      << "); running without owning " << VARNEL_MAIN_BUNDLE_IDENTIFIER
                      << ", so a second instance cannot be detected\n";
            break;
    }

    PromptTerminal terminal;
    std::unique_ptr<PromptAnswerer> answerer;
    if (invocation.answerPolicy) {
        answerer = std::make_unique<PolicyAnswerer>(*invocation.answerPolicy);
    } else {
        answerer =
            std::make_unique<TerminalPrompt>(terminal.input, terminal.output, systemUserName);
    }

    EventLoop loop;
    Agent agent(*client, extensionBundle, files, *answerer, loop, clock,
                [&loop](const std::string& why) {
                    std::cerr << kProgramName << ": " << why << "\n";
                    loop.stop(kExitFailure);
                });
    // Rules added or removed by the other commands may carry new expiries.
    FileWatcher watcher(files.rulesPath, [&agent] { agent.rulesFileChanged(); });
    if (!watcher.start(&error)) {
        std::cerr << kProgramName << ": " << error << "\n";
        return kExitFailure;
    }
    varnel::NSLog("Watching: rules in " + files.rulesPath + ", extension bundle " +
                  extensionBundle);
    agent.start();
    const int status = loop.run();
    // The channel and the watcher call the agent and post to the loop until they are gone:
    // they go first.
    client.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Invocation> invocation =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!invocation) {
        std::cerr << kProgramName << ": " << error << "\nTry '" << kProgramName
                  << " --help' for more information.\n";
        return kExitUsage;
    }
    if (invocation->help) {
        std::cout << usageText(*invocation);
        return kExitSuccess;
    }
    varnel::configureLogging(kProgramName, invocation->logStderr);

    const std::optional<std::string> configDir =
        configDirectory(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!configDir) {
        std::cerr << kProgramName
                  << ": cannot find the configuration directory: set HOME or XDG_CONFIG_HOME\n";
        return kExitFailure;
    }
    const AgentFiles files{*configDir + "/rules.json", *configDir + "/settings.json"};
    const std::string extensionBundle =
        extensionBundlePath(invocation->bundlePath, std::getenv("VARNEL_EXTENSION_BUNDLE"),
                            ownExecutablePath(), VARNEL_INSTALL_PREFIX);

    const SystemRuleClock clock;
    std::unique_ptr<varnel::ProviderClient> client = makeProviderClient();
    if (invocation->command == Command::watch) {
        return watch(*invocation, std::move(client), extensionBundle, files, clock);
    }
    CommandContext context{*client, extensionBundle, files, std::cout, std::cerr, clock};
    return runCommand(*invocation, context);
}
