#include "platform/netfilter/NetfilterRules.h"

#include "platform/netfilter/CommandRunner.h"

namespace varnel {
namespace {

// Each -D removes one copy of a jump; copies pile up only through crashed runs, so a few dozen
// removals are plenty and the loop cannot spin on a tool that keeps succeeding.
constexpr int kMaxJumpRemovals = 64;

}  // namespace

NetfilterRules::NetfilterRules(NetfilterRuleSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

std::vector<NetfilterRules::Hook> NetfilterRules::hooks() const {
    return {{"OUTPUT", outboundChain()}, {"INPUT", inboundChain()}};
}

bool NetfilterRules::install(std::string* error) {
    if (!findTools(error)) return false;
    for (const std::string& tool : tools_) {
        if (!removeFrom(tool, error) || !installInto(tool, error)) {
            std::string ignored;
            for (const std::string& each : tools_) removeFrom(each, &ignored);
            return false;
        }
    }
    return true;
}

bool NetfilterRules::remove(std::string* error) {
    if (!findTools(error)) return false;
    bool removed = true;
    for (const std::string& tool : tools_) {
        std::string toolError;
        if (!removeFrom(tool, &toolError)) {
            if (removed && error) *error = toolError;
            removed = false;
        }
    }
    return removed;
}

bool NetfilterRules::findTools(std::string* error) {
    if (!tools_.empty()) return true;
    for (const char* name : {"iptables", "ip6tables"}) {
        std::optional<std::string> path = findSystemTool(name);
        if (!path) {
            if (error) *error = std::string(name) + " not found in /usr/sbin or /sbin";
            tools_.clear();
            return false;
        }
        tools_.push_back(*path);
    }
    return true;
}

bool NetfilterRules::removeFrom(const std::string& tool, std::string* error) {
    for (const Hook& hook : hooks()) {
        for (int i = 0; i < kMaxJumpRemovals; ++i) {
            if (exitStatus(tool, {"-D", hook.builtinChain, "-j", hook.ownChain}) != 0) break;
        }
        if (exitStatus(tool, {"-n", "-L", hook.ownChain}) != 0) continue;  // no such chain
        if (!run(tool, {"-F", hook.ownChain}, error) || !run(tool, {"-X", hook.ownChain}, error)) {
            return false;
        }
    }
    return true;
}

bool NetfilterRules::installInto(const std::string& tool, std::string* error) {
    std::string queue = std::to_string(settings_.queueNumber);
    for (const Hook& hook : hooks()) {
        // The chain is complete before anything jumps to it.
        if (!run(tool, {"-N", hook.ownChain}, error) ||
            !run(tool,
                 {"-A", hook.ownChain, "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE",
                  "--queue-num", queue, "--queue-bypass"},
                 error) ||
            !run(tool, {"-I", hook.builtinChain, "1", "-j", hook.ownChain}, error)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> NetfilterRules::command(const std::string& tool,
                                                 std::vector<std::string> arguments) const {
    // -w: wait for the xtables lock instead of failing when another tool holds it.
    std::vector<std::string> argv = {tool, "-w", "-t", settings_.table};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool NetfilterRules::run(const std::string& tool, std::vector<std::string> arguments,
                         std::string* error) {
    std::vector<std::string> argv = command(tool, std::move(arguments));
    CommandResult result = runner_.run(argv);
    if (result.exitStatus == 0) return true;
    if (error) *error = describeFailure(argv, result);
    return false;
}

int NetfilterRules::exitStatus(const std::string& tool, std::vector<std::string> arguments) {
    return runner_.run(command(tool, std::move(arguments))).exitStatus;
}

}  // namespace varnel
