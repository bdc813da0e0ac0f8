/*
 * Exercises NetfilterRules against the real iptables and ip6tables inside a network namespace that
 * each test enters. SetUp records each tool's listing of the mangle and filter tables before
 * anything is installed. expectInstalled compares a listing taken after install with the exact
 * lines an installation should add, and expectPristine checks that the recorded listing is back.
 * The tests cover a plain install and remove in fail-open and fail-closed mode, an install over
 * leftovers of an earlier run, and failures injected into single commands, after which nothing of
 * ours may remain.
 */
#include "platform/netfilter/NetfilterRules.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetnsTestSupport.h"

namespace varnel {
namespace {

constexpr uint16_t kTestQueue = 4301;
const char* const kTable = "mangle";
const char* const kRejectTable = "filter";

// The fields are positional: table, chain prefix and queue number; the marks and failClosed keep
// their defaults.
NetfilterRuleSettings testSettings() { return {kTable, "VARNELTEST", kTestQueue}; }

// Falls back to the bare name when a tool is not found, so a missing tool shows up as a failed
// spawn in the listing's error text rather than an empty optional being read.
std::vector<std::string> tools() {
    return {findSystemTool("iptables").value_or("iptables"),
            findSystemTool("ip6tables").value_or("ip6tables")};
}

// `iptables -S` of both tables the rules use, each line prefixed with its table, for one tool.
std::vector<std::string> listing(const std::string& tool) {
    std::vector<std::string> lines;
    for (const char* table : {kTable, kRejectTable}) {
        CommandResult result = systemCommandRunner().run({tool, "-w", "-t", table, "-S"});
        EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(std::string(table) + ": " + line);
        }
    }
    return lines;
}

// ASSERT_EQ in a void helper returns only from this helper; the calling test goes on after a
// failed command.
void runOrFail(const std::string& tool, std::vector<std::string> arguments,
               const char* table = kTable) {
    std::vector<std::string> argv = {tool, "-w", "-t", table};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = systemCommandRunner().run(argv);
    ASSERT_EQ(result.exitStatus, 0) << describeFailure(argv, result);
}

// Exactly the rules an installation adds to each family's tables, each once, in the order
// the chains hold them.
void expectInstalled(const std::string& tool, const std::vector<std::string>& pristine,
                     bool failClosed = false) {
    std::vector<std::string> lines = listing(tool);
    // The expected lines are written as iptables -S prints them back, which is not always how the
    // rules were given.
    std::string queue = " -j NFQUEUE --queue-num " + std::to_string(kTestQueue);
    std::string bypass = queue + " --queue-bypass";
    // Matches the whole reject mark as one value, while the cached-block rules below match the
    // block bit with itself as the mask.
    std::string marked = "filter: -A VARNELTEST_REJECT -m mark --mark 0x56524e4c";
    std::string cached = "filter: -A VARNELTEST_REJECT -m mark --mark 0x200000/0x200000";
    // The family decides the ICMP type of the rules for protocols other than TCP, and the tool's
    // path tells the families apart.
    std::string unreachable = tool.find("ip6tables") != std::string::npos
                                  ? " -j REJECT --reject-with icmp6-port-unreachable"
                                  : " -j REJECT --reject-with icmp-port-unreachable";
    // The mangle chains' -N lines and jumps, and the two RETURN rules that let cached verdicts
    // skip the queue. The RETURN rules come before any queueing rule in the chain.
    std::vector<std::string> added = {
        "mangle: -N VARNELTEST_OUT",
        "mangle: -N VARNELTEST_IN",
        "mangle: -A OUTPUT -j VARNELTEST_OUT",
        "mangle: -A INPUT -j VARNELTEST_IN",
        "mangle: -A VARNELTEST_OUT -m mark --mark 0x800000/0x800000 -j RETURN",
        "mangle: -A VARNELTEST_OUT -m mark --mark 0x200000/0x200000 -j RETURN",
    };
    // A TCP connection request is queued whatever conntrack makes of it, anything else when it
    // is new; in fail-closed mode only loopback's bypass the queue while nobody reads it.
    const std::string syn = " -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN";
    const std::string fresh = " -m conntrack --ctstate NEW";
    // For each own chain, fail-closed mode gives four rules: loopback's two with bypass, then the
    // two without bypass. Fail-open mode gives only the two with bypass. The syn text is how -S
    // lists --tcp-flags SYN,ACK,RST,FIN SYN, with -m tcp added and the flags reordered.
    for (const auto& [chain, device] :
         {std::pair{"VARNELTEST_OUT", " -o lo"}, std::pair{"VARNELTEST_IN", " -i lo"}}) {
        const std::string rule = std::string("mangle: -A ") + chain;
        if (failClosed) {
            added.insert(added.end(), {rule + device + syn + bypass, rule + device + fresh + bypass,
                                       rule + syn + queue, rule + fresh + queue});
        } else {
            added.insert(added.end(), {rule + syn + bypass, rule + fresh + bypass});
        }
    }
    added.insert(added.end(),
                 {"filter: -N VARNELTEST_REJECT", "filter: -A OUTPUT -j VARNELTEST_REJECT",
                  "filter: -A VARNELTEST_REJECT -p tcp -m mark --mark 0x56524e4c -j REJECT "
                  "--reject-with tcp-reset",
                  marked + unreachable,
                  "filter: -A VARNELTEST_REJECT -p tcp -m mark --mark 0x200000/0x200000 -j "
                  "REJECT --reject-with tcp-reset",
                  cached + unreachable});
    // Each chain's rules in order (the listing gives the chains in an order of its own).
    auto chainRules = [](const std::vector<std::string>& from) {
        // Keeps only the rules of the test's own chains. It sorts them by the text up to the chain
        // name, such as "mangle: -A VARNELTEST_OUT". Because the sort is stable, each chain keeps
        // its own rule order, so only the order of the chains may differ from the listing.
        std::vector<std::string> rules;
        for (const std::string& line : from) {
            if (line.find(" -A VARNELTEST_") != std::string::npos) rules.push_back(line);
        }
        std::stable_sort(rules.begin(), rules.end(),
                         [](const std::string& a, const std::string& b) {
                             return a.substr(0, a.find(' ', a.find("-A ") + 3)) <
                                    b.substr(0, b.find(' ', b.find("-A ") + 3));
                         });
        return rules;
    };
    // Rule order within each chain must match. The count check then finds each added line exactly
    // once, and the size check, against the pristine listing, shows that nothing else was added.
    EXPECT_EQ(chainRules(lines), chainRules(added)) << tool;
    for (const std::string& line : added) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << tool << ": " << line;
    }
    EXPECT_EQ(lines.size(), pristine.size() + added.size()) << tool;
}

class NetfilterRulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The namespace must have been entered before any listing is taken, or the test stops with
        // its error.
        ASSERT_TRUE(namespace_.entered()) << namespace_.error();
        for (const std::string& tool : tools()) pristine_.push_back(listing(tool));
    }

    void expectPristine() {
        for (size_t i = 0; i < tools().size(); ++i) {
            EXPECT_EQ(listing(tools()[i]), pristine_[i]) << tools()[i];
        }
    }

    testing::ScopedNetworkNamespace namespace_;
    std::vector<std::vector<std::string>> pristine_;
};

TEST_F(NetfilterRulesTest, InstallQueuesNewPacketsOfBothHooksAndFamiliesAndRemoveUndoesIt) {
    // Each mode gets a fresh NetfilterRules. After remove, the tables must match the pristine
    // listing, and a second remove with nothing left must still succeed.
    for (bool failClosed : {false, true}) {
        SCOPED_TRACE(failClosed ? "fail-closed" : "fail-open");
        NetfilterRuleSettings settings = testSettings();
        settings.failClosed = failClosed;
        NetfilterRules rules(settings, systemCommandRunner());
        std::string error;
        ASSERT_TRUE(rules.install(&error)) << error;
        for (size_t i = 0; i < tools().size(); ++i) {
            expectInstalled(tools()[i], pristine_[i], failClosed);
        }
        ASSERT_TRUE(rules.remove(&error)) << error;
        expectPristine();
        EXPECT_TRUE(rules.remove(&error)) << "removing nothing is not an error: " << error;
    }
}

TEST_F(NetfilterRulesTest, InstallReplacesWhatACrashedRunLeftBehind) {
    // Leftovers: a stale chain with another queue number and two jumps to it; empty chains, one
    // of them jumped to.
    for (const std::string& tool : tools()) {
        runOrFail(tool, {"-N", "VARNELTEST_OUT"});
        runOrFail(tool, {"-A", "VARNELTEST_OUT", "-j", "NFQUEUE", "--queue-num", "9"});
        runOrFail(tool, {"-A", "OUTPUT", "-j", "VARNELTEST_OUT"});
        runOrFail(tool, {"-I", "OUTPUT", "1", "-j", "VARNELTEST_OUT"});
        runOrFail(tool, {"-N", "VARNELTEST_IN"});
        runOrFail(tool, {"-N", "VARNELTEST_REJECT"}, kRejectTable);
        runOrFail(tool, {"-A", "OUTPUT", "-j", "VARNELTEST_REJECT"}, kRejectTable);
    }
    NetfilterRules rules(testSettings(), systemCommandRunner());
    std::string error;
    ASSERT_TRUE(rules.install(&error)) << error;
    // The second install must first remove what the first one installed, so expectInstalled still
    // finds each line exactly once.
    ASSERT_TRUE(rules.install(&error)) << "a second install is harmless: " << error;
    for (size_t i = 0; i < tools().size(); ++i) expectInstalled(tools()[i], pristine_[i]);
    ASSERT_TRUE(rules.remove(&error)) << error;
    expectPristine();
}

// Fails the one command that contains `failing`, and runs every other for real.
class FailingCommandRunner final : public CommandRunner {
  public:
    explicit FailingCommandRunner(std::string failing) : failing_(std::move(failing)) {}
    // Joins the arguments with a space after each, so a needle such as "ip6tables -w -t mangle -I
    // INPUT" hits only that command. A hit returns status 4 and runs nothing.
    CommandResult run(const std::vector<std::string>& argv) override {
        std::string line;
        for (const std::string& arg : argv) line += arg + " ";
        if (line.find(failing_) != std::string::npos) return {4, "", "injected failure\n"};
        return systemCommandRunner().run(argv);
    }

  private:
    std::string failing_;
};

TEST_F(NetfilterRulesTest, FailedInstallLeavesNothingAndNamesTheCommand) {
    struct Case {
        const char* name;
        NetfilterRuleSettings settings;
        std::string failing;  // empty: no injected failure
        std::vector<std::string> errorMentions;
    };
    // A table that iptables does not know. The -D and -L commands before it fail too, but they
    // count as nothing to remove, so -N is the first failure that counts.
    NetfilterRuleSettings badTable = testSettings();
    badTable.table = "nosuchtable";
    std::vector<Case> cases = {
        {"last jump of IPv6",
         testSettings(),
         "ip6tables -w -t mangle -I INPUT",
         {"ip6tables -w -t mangle -I INPUT 1 -j VARNELTEST_IN'", "status 4", "injected failure"}},
        {"jump to the reject chain of IPv6",
         testSettings(),
         "ip6tables -w -t filter -I OUTPUT",
         {"ip6tables -w -t filter -I OUTPUT 1 -j VARNELTEST_REJECT'", "status 4"}},
        {"unknown table",
         badTable,
         "",
         {"iptables -w -t nosuchtable -N VARNELTEST_OUT'", "status"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty needle would be found in every command line, so an empty failing is replaced by
        // a needle that no command contains, and only real failures remain.
        FailingCommandRunner runner(c.failing.empty() ? "\x01" : c.failing);
        NetfilterRules rules(c.settings, runner);
        std::string error;
        // install must fail, and its error must name the failing command and its status. The
        // tables must be back as recorded, because a failed install removes our chains from both
        // families.
        EXPECT_FALSE(rules.install(&error));
        for (const std::string& mention : c.errorMentions) {
            EXPECT_NE(error.find(mention), std::string::npos) << error;
        }
        expectPristine();
    }
}

}  // namespace
}  // namespace varnel
