#include "platform/netfilter/NetfilterRules.h"

#include <cstdio>

#include "platform/netfilter/CommandRunner.h"

namespace varnel {
namespace {

// Each -D removes one copy of a jump; copies pile up only through crashed runs, so a few dozen
// removals are plenty and the loop cannot spin on a tool that keeps succeeding.
constexpr int kMaxJumpRemovals = 64;

std::string hexText(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// A mark match on the given bits only: "0x800000/0x800000".
std::string bitsText(uint32_t bits) { return hexText(bits) + "/" + hexText(bits); }

}  // namespace

NetfilterRules::NetfilterRules(NetfilterRuleSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

std::vector<NetfilterRules::Hook> NetfilterRules::hooks() const {
    return {{settings_.table, "OUTPUT", outboundChain()},
            {settings_.table, "INPUT", inboundChain()},
            {"filter", "OUTPUT", rejectChain()}};
}

std::vector<std::vector<std::string>> NetfilterRules::chainRules(const Tool& tool,
                                                                 const Hook& hook) const {
    if (hook.ownChain == rejectChain()) {
        // A reset reaches a local TCP socket in SYN-SENT as a refused connect; the ICMP error
        // reaches the socket of any other protocol as a refusal.
        std::vector<std::string> marked = {"-m", "mark", "--mark", hexText(settings_.rejectMark)};
        std::vector<std::string> tcp = marked;
        tcp.insert(tcp.end(), {"-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
        std::vector<std::string> other = marked;
        other.insert(other.end(), {"-j", "REJECT", "--reject-with",
                                   tool.ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"});
        std::vector<std::string> cachedBlock = {"-m", "mark", "--mark",
                                                bitsText(settings_.cachedBlockMark)};
        std::vector<std::string> cachedTcp = cachedBlock;
        cachedTcp.insert(cachedTcp.end(), tcp.begin() + 4, tcp.end());
        std::vector<std::string> cachedOther = cachedBlock;
        cachedOther.insert(cachedOther.end(), other.begin() + 4, other.end());
        return {tcp, other, cachedTcp, cachedOther};
    }
    std::vector<std::vector<std::string>> rules;
    if (hook.ownChain == outboundChain()) {
        // Connections the kernel's verdict cache answered: allowed ones pass, blocked ones
        // meet the reject chain.
        for (uint32_t mark : {settings_.cachedAllowMark, settings_.cachedBlockMark}) {
            rules.push_back({"-m", "mark", "--mark", bitsText(mark), "-j", "RETURN"});
        }
    }
    // New connections go to the queue; a TCP connection request always does, even one that
    // conntrack takes for a packet of an older connection on the same ports (one that was reset
    // or is closing), which it does not mark as new.
    const std::vector<std::vector<std::string>> newConnections = {
        {"-p", "tcp", "--tcp-flags", "SYN,ACK,RST,FIN", "SYN"},
        {"-m", "conntrack", "--ctstate", "NEW"}};
    const std::vector<std::string> queue = {"-j", "NFQUEUE", "--queue-num",
                                            std::to_string(settings_.queueNumber)};
    auto rule = [&](std::vector<std::string> parts, const std::vector<std::string>& match,
                    bool bypass) {
        parts.insert(parts.end(), match.begin(), match.end());
        parts.insert(parts.end(), queue.begin(), queue.end());
        if (bypass) parts.push_back("--queue-bypass");
        return parts;
    };
    if (settings_.failClosed) {
        // Only loopback traffic passes while nobody reads the queue.
        std::vector<std::string> loopback = {hook.ownChain == outboundChain() ? "-o" : "-i", "lo"};
        for (const auto& match : newConnections) rules.push_back(rule(loopback, match, true));
    }
    for (const auto& match : newConnections) {
        rules.push_back(rule({}, match, !settings_.failClosed));
    }
    return rules;
}

bool NetfilterRules::install(std::string* error) {
    if (!findTools(error)) return false;
    for (const Tool& tool : tools_) {
        if (!removeFrom(tool, error) || !installInto(tool, error)) {
            std::string ignored;
            for (const Tool& each : tools_) removeFrom(each, &ignored);
            return false;
        }
    }
    return true;
}

bool NetfilterRules::remove(std::string* error) {
    if (!findTools(error)) return false;
    bool removed = true;
    for (const Tool& tool : tools_) {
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
        tools_.push_back({*path, tools_.size() == 1});
    }
    return true;
}

bool NetfilterRules::removeFrom(const Tool& tool, std::string* error) {
    for (const Hook& hook : hooks()) {
        for (int i = 0; i < kMaxJumpRemovals; ++i) {
            if (exitStatus(tool, hook.table, {"-D", hook.builtinChain, "-j", hook.ownChain}) != 0)
                break;
        }
        if (exitStatus(tool, hook.table, {"-n", "-L", hook.ownChain}) != 0) continue;  // none
        if (!run(tool, hook.table, {"-F", hook.ownChain}, error) ||
            !run(tool, hook.table, {"-X", hook.ownChain}, error)) {
            return false;
        }
    }
    return true;
}

bool NetfilterRules::installInto(const Tool& tool, std::string* error) {
    for (const Hook& hook : hooks()) {
        // The chain is complete before anything jumps to it.
        if (!run(tool, hook.table, {"-N", hook.ownChain}, error)) return false;
        for (std::vector<std::string> rule : chainRules(tool, hook)) {
            rule.insert(rule.begin(), {"-A", hook.ownChain});
            if (!run(tool, hook.table, std::move(rule), error)) return false;
        }
        if (!run(tool, hook.table, {"-I", hook.builtinChain, "1", "-j", hook.ownChain}, error)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> NetfilterRules::command(const Tool& tool, const std::string& table,
                                                 std::vector<std::string> arguments) const {
    // -w: wait for the xtables lock instead of failing when another tool holds it.
    std::vector<std::string> argv = {tool.path, "-w", "-t", table};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool NetfilterRules::run(const Tool& tool, const std::string& table,
                         std::vector<std::string> arguments, std::string* error) {
    std::vector<std::string> argv = command(tool, table, std::move(arguments));
    CommandResult result = runner_.run(argv);
    if (result.exitStatus == 0) return true;
    if (error) *error = describeFailure(argv, result);
    return false;
}

int NetfilterRules::exitStatus(const Tool& tool, const std::string& table,
                               std::vector<std::string> arguments) {
    return runner_.run(command(tool, table, std::move(arguments))).exitStatus;
}

}  // namespace varnel
