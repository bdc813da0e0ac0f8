/*
 * Entry point: parses the command line, locates the configuration files and the extension bundle,
 * then either runs the long-lived watch command or hands a one-shot command to runCommand with a
 * bus client for prompts. The watch path claims the session bus name to detect a second instance.
 * It then chooses who answers prompts: a fixed policy, the terminal, desktop notifications, or
 * several through a fan-out. It builds the Agent on one EventLoop, exports the prompt service on
 * the bus, watches the rules file and runs the loop. Objects that call into the agent are torn
 * down before it.
 */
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
#include "app/platform/AgentBus.h"
#include "app/platform/ChannelClient.h"
#include "app/platform/FileWatcher.h"
#include "app/platform/PromptTimeLimit.h"
#include "app/platform/SessionBusName.h"
#include "app/prompt/TerminalPrompt.h"
#include "platform/dispatch/Log.h"

namespace {

using namespace varnel::app;

constexpr char kProgramName[] = "Varnel";

// The terminal to ask on: the controlling terminal when there is one, else standard input and
// output when they are a terminal. A program started at login by the launcher has neither.
struct PromptTerminal {
    // Descriptors for reading answers and writing prompts; both stay -1 when there is no terminal,
    // which present() reports.
    int input = -1;
    int output = -1;
    // True only when /dev/tty was opened here, so the destructor closes that descriptor and never
    // standard input.
    bool opened = false;

    PromptTerminal() {
        // O_NOCTTY keeps this open from making the device the controlling terminal; O_CLOEXEC
        // keeps the descriptor out of child processes.
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty >= 0) {
            input = output = tty;
            opened = true;
        } else if (isatty(STDIN_FILENO) == 1) {
            input = STDIN_FILENO;
            output = STDOUT_FILENO;
        }
    }
    ~PromptTerminal() {
        if (opened) {
            close(input);
        }
    }
    bool present() const { return input >= 0; }
    PromptTerminal(const PromptTerminal&) = delete;
    PromptTerminal& operator=(const PromptTerminal&) = delete;
};

// Returns the loop's status, or kExitFailure when any setup step fails. The client is taken by
// value so watch can reset it before the other parts are destroyed.
int watch(const Invocation& invocation, std::unique_ptr<varnel::ProviderClient> client,
          const std::string& extensionBundle, const AgentFiles& files, const RuleClock& clock) {
    SessionBusName busName;
    std::string error;
    // Only takenByAnother ends the command; noSessionBus leaves busName.bus() null, which later
    // turns off the AgentBus, the notifications and remote answers.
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
                      << ", so a second instance cannot be detected and prompts cannot be "
                         "answered with 'Varnel answer'\n";
            break;
    }

    // Answers from the terminal, notifications and the bus reach the agent once it exists.
    Agent* agentSlot = nullptr;
    // Presenters made before the Agent get this callback; it reaches the agent through agentSlot,
    // which is set right after the Agent is built.
    const PresenterAnswer toAgent = [&agentSlot](uint64_t id, const Answer& answer) {
        agentSlot->answerFromPresenter(id, answer);
    };
    PromptTerminal terminal;
    EventLoop loop;
    std::unique_ptr<PromptAnswerer> policy;
    std::unique_ptr<TerminalPrompt> terminalPrompt;
    std::unique_ptr<AgentBus> agentBus;
    std::unique_ptr<NotificationPresenter> notifications;
    std::vector<PromptPresenter*> presenters;
    // An --answer policy replaces every presenter; otherwise the terminal presents prompts
    // whenever one was found.
    if (invocation.answerPolicy) {
        policy = std::make_unique<PolicyAnswerer>(*invocation.answerPolicy);
    } else if (terminal.present()) {
        terminalPrompt =
            std::make_unique<TerminalPrompt>(terminal.input, terminal.output, systemUserName,
                                             toAgent, [&agentSlot] { agentSlot->inputEnded(); });
        presenters.push_back(terminalPrompt.get());
    }
    // Notifications are shown when asked for, or when there is no terminal, as at a login start; a
    // policy turns them off in both cases.
    const bool notify = !invocation.answerPolicy && (invocation.notify || !terminal.present());
    if (!invocation.answerPolicy && busName.bus() == nullptr && !terminal.present()) {
        std::cerr << kProgramName
                  << ": warning: no terminal and no session bus: nobody can answer prompts, so "
                     "VarnelExtension lets such connections through; use --answer allow|deny\n";
    }
    std::unique_ptr<PresenterFanOut> fanOut;
    const std::chrono::seconds timeLimit = promptTimeLimit(extensionBundle);
    // The agent's fatal-error callback logs the reason and stops the loop with kExitFailure, which
    // becomes the loop's result.
    Agent agent(*client, extensionBundle, files, AgentPrompts{policy.get(), nullptr, timeLimit},
                loop, clock, [&loop](const std::string& why) {
                    std::cerr << kProgramName << ": " << why << "\n";
                    loop.stop(kExitFailure);
                });
    agentSlot = &agent;
    AgentPromptService promptService(agent, loop);
    if (busName.bus() != nullptr) {
        agentBus = std::make_unique<AgentBus>(busName.bus(), promptService);
        if (!agentBus->start(&error)) {
            std::cerr << kProgramName << ": " << error << "\n";
            return kExitFailure;
        }
        if (notify) {
            notifications =
                std::make_unique<NotificationPresenter>(*agentBus, systemUserName, toAgent);
            notifications->start();
            presenters.push_back(notifications.get());
        }
    }
    // Without a policy the agent always asks through a fan-out of the presenters gathered above, a
    // list that may be empty.
    if (!policy) {
        fanOut = std::make_unique<PresenterFanOut>(presenters);
        agent.setPresenter(fanOut.get());
    }
    // The terminal starts reading only after the agent has its presenter; a terminal that cannot
    // be read ends the command.
    if (terminalPrompt && !terminalPrompt->start()) {
        std::cerr << kProgramName << ": cannot read the terminal\n";
        return kExitFailure;
    }
    // Rules added or removed by the other commands may carry new expiries.
    FileWatcher watcher(files.rulesPath, [&agent] { agent.rulesFileChanged(); });
    // A watcher that cannot start is fatal, since rule expiries would otherwise go unseen.
    if (!watcher.start(&error)) {
        std::cerr << kProgramName << ": " << error << "\n";
        return kExitFailure;
    }
    // With a terminal and a bus but no notifications, the prompts part reads "prompts on the
    // terminal, and by 'Varnel answer'".
    varnel::NSLog("Watching: rules in " + files.rulesPath + ", extension bundle " +
                  extensionBundle + "; prompts " +
                  (policy ? std::string("answered by --answer")
                          : std::string(terminalPrompt ? "on the terminal" : "") +
                                (terminalPrompt && notifications ? " and " : "") +
                                (notifications ? "as desktop notifications" : "") +
                                (busName.bus() != nullptr ? ", and by 'Varnel answer'" : "")) +
                  ", " + std::to_string(timeLimit.count()) + " s to answer");
    agent.start();
    // Blocks in the event loop; its result becomes the exit status of watch.
    const int status = loop.run();
    // The channel, the terminal, the bus and the watcher call the agent and post to the loop
    // until they are gone: they go first.
    client.reset();
    terminalPrompt.reset();
    notifications.reset();
    agentBus.reset();
    // The watcher and the prompt service, declared after the agent, are destroyed before it when
    // this returns.
    return status;
}

}  // namespace

// Exit codes are kExitUsage for a bad command line, kExitFailure when no configuration directory
// is found, otherwise the command's own status.
int main(int argc, char** argv) {
    std::string error;
    const std::optional<Invocation> invocation =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!invocation) {
        std::cerr << kProgramName << ": " << error << "\nTry '" << kProgramName
                  << " --help' for more information.\n";
        return kExitUsage;
    }
    // Help is printed before logging is configured or any file is located, so it works without
    // HOME.
    if (invocation->help) {
        std::cout << usageText(*invocation);
        return kExitSuccess;
    }
    varnel::configureLogging(kProgramName, invocation->logStderr);

    // Either variable may be unset; configDirectory is given both and decides which one is used.
    const std::optional<std::string> configDir =
        configDirectory(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!configDir) {
        std::cerr << kProgramName
                  << ": cannot find the configuration directory: set HOME or XDG_CONFIG_HOME\n";
        return kExitFailure;
    }
    // The rules and settings files live side by side in the one configuration directory.
    const AgentFiles files{*configDir + "/rules.json", *configDir + "/settings.json"};
    const std::string extensionBundle =
        extensionBundlePath(invocation->bundlePath, std::getenv("VARNEL_EXTENSION_BUNDLE"),
                            ownExecutablePath(), VARNEL_INSTALL_PREFIX);

    const SystemRuleClock clock;
    std::unique_ptr<varnel::ProviderClient> client = makeProviderClient();
    // Only watch runs the agent. The other commands get a BusPromptClient addressed to the bus
    // name that watch claims.
    if (invocation->command == Command::watch) {
        return watch(*invocation, std::move(client), extensionBundle, files, clock);
    }
    BusPromptClient prompts(VARNEL_MAIN_BUNDLE_IDENTIFIER);
    CommandContext context{*client, extensionBundle, files, std::cout, std::cerr, clock, prompts};
    return runCommand(*invocation, context);
}
