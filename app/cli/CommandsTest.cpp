/*
 * Runs runCommand end to end against a temporary directory holding the rules and settings files, a
 * FakeProviderClient that records each call as a string, a FakeRuleClock and a FakePromptService.
 * Each run parses real arguments and builds a fresh CommandContext over the fixture's shared
 * output streams. Output therefore builds up across runs unless a test clears it. The tests check
 * which calls reach the extension, what is printed and what ends up saved, including when the
 * extension or agent is away.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cli/Commands.h"
#include "app/files/RulesFile.h"
#include "app/files/SettingsFile.h"
#include "app/testing/AppTestSupport.h"

namespace varnel::app {
namespace {

using testing::FakeProviderClient;
using testing::FakeRuleClock;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Passed as the context's bundle, so it appears in the expected connect call and in unreachable
// messages.
constexpr char kBundle[] = "/lib/varnel/VarnelExtension.systemextension";
const std::string kConnect = std::string("connect ") + kBundle;

// The running agent's prompts as the command line reaches them.
class FakePromptService final : public PromptService {
  public:
    bool running_ = true;
    std::vector<PromptView> pending_;
    std::vector<Decision> decisions_;
    std::vector<std::pair<uint64_t, Answer>> answers_;
    std::optional<std::vector<PromptView>> pendingPrompts() override {
        return running_ ? std::optional(pending_) : std::nullopt;
    }
    AnswerOutcome answerPrompt(uint64_t id, const Answer& answer) override {
        answers_.emplace_back(id, answer);
        if (!running_) {
            return {AnswerOutcome::Status::unavailable, "no agent"};
        }
        // Only prompt 3 settles. Any other id fails with the fixed message "No prompt 4", whatever
        // id was asked.
        return id == 3 ? AnswerOutcome{AnswerOutcome::Status::settled, "Allowed it"}
                       : AnswerOutcome{AnswerOutcome::Status::unknownPrompt, "No prompt 4"};
    }
    std::optional<std::vector<Decision>> recentDecisions() override {
        return running_ ? std::optional(decisions_) : std::nullopt;
    }
};

class CommandsTest : public ::testing::Test {
  protected:
    // Output and calls from earlier runs are kept, so a test clears `out_`, `err_` or
    // `client_.calls_` when it checks only one run.
    int run(const std::vector<std::string>& args) {
        std::string error;
        const std::optional<Invocation> invocation = parseCommandLine(args, &error);
        EXPECT_TRUE(invocation) << error;
        CommandContext context{client_, kBundle, files_, out_, err_, clock_, prompts_};
        return runCommand(*invocation, context);
    }
    Settings savedSettings() {
        std::string error;
        // A failed read compares as default Settings.
        return readSettingsFile(files_.settingsPath, &error).value_or(Settings{});
    }

    TemporaryDirectory directory_;
    // Neither file exists at first. The switch test shows that a missing settings file starts from
    // default Settings.
    AgentFiles files_{directory_.path("rules.json"), directory_.path("settings.json")};
    UserRules savedRules() {
        std::string error;
        const std::optional<UserRules> rules =
            readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error);
        EXPECT_TRUE(rules) << error;
        return rules.value_or(UserRules{});
    }

    FakeProviderClient client_;
    FakeRuleClock clock_;
    FakePromptService prompts_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(CommandsTest, EachCommandSendsItsCalls) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> calls;
    } kCases[] = {
        {{"status"}, {kConnect, "getInbound", "getOutbound"}},
        {{"enable", "outbound"}, {kConnect, "setOutbound 1"}},
        {{"disable", "inbound"}, {kConnect, "setInbound 0"}},
        {{"options", "--root", "off", "--rapportd", "off"},
         {kConnect, "outboundOptions 1011", "inboundOptions 01"}},
        {{"print"}, {kConnect, "printRules"}},
        {{"clear"}, {kConnect, "removeAllRules"}},
    };
    // Only the calls are cleared per case. The text checks after the loop search the output of
    // every case, including the first status run.
    for (const auto& testCase : kCases) {
        client_.calls_.clear();
        EXPECT_EQ(run(testCase.args), kExitSuccess) << testCase.args[0] << ": " << err_.str();
        EXPECT_EQ(client_.calls_, testCase.calls) << testCase.args[0];
    }
    EXPECT_NE(out_.str().find("inbound filtering:  off\noutbound filtering: on\n"),
              std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("journalctl -t VarnelExtension"), std::string::npos);
}

TEST_F(CommandsTest, SwitchesAndOptionsAreSavedEvenWhenTheExtensionIsAway) {
    // With registration refused, connect fails. Both commands still save their change, so the file
    // ends up holding both the inbound switch and lan off.
    client_.registers_ = false;
    EXPECT_EQ(run({"enable", "inbound"}), kExitFailure);
    EXPECT_EQ(run({"options", "--lan", "off"}), kExitFailure);
    EXPECT_EQ(err_.str(), std::string("Varnel: ") + kUnreachable + " (bundle " + kBundle + ")\n" +
                              "Varnel: " + kUnreachable + " (bundle " + kBundle + ")\n");
    Settings expected;
    expected.filterInbound = true;
    expected.lan = false;
    EXPECT_EQ(savedSettings(), expected);
}

TEST_F(CommandsTest, ConnectionLostAfterRegisteringIsAFailure) {
    // The provider accepts the request but replies not connected. That still fails with the
    // unreachable message, and nothing is printed to `out`.
    client_.connected_ = false;
    EXPECT_EQ(run({"status"}), kExitFailure);
    EXPECT_NE(err_.str().find(kUnreachable), std::string::npos);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, BrokenSettingsAreNeitherOverwrittenNorSent) {
    writeFile(files_.settingsPath, "{\"dns\": tru}");
    EXPECT_EQ(run({"disable", "outbound"}), kExitFailure);
    EXPECT_TRUE(client_.calls_.empty());
    // The error names the file and its line, and the broken text is left exactly as written.
    EXPECT_TRUE(err_.str().starts_with("Varnel: " + files_.settingsPath + ":1:")) << err_.str();
    EXPECT_EQ(readFile(files_.settingsPath), "{\"dns\": tru}");
}

TEST_F(CommandsTest, PushChecksTheFileThenReplacesTheUsersRules) {
    writeFile(files_.rulesPath, "{\"outbound\": [{\"path\": \"/old\"}]}");
    const std::string bad = directory_.path("bad.json");
    writeFile(bad, "{\"outbound\": [{\"path\": 1}]}");
    // A wrong type and a missing file both fail before anything is sent; `calls_` stays empty
    // across the two runs.
    EXPECT_EQ(run({"push", bad}), kExitFailure);
    EXPECT_EQ(err_.str(), "Varnel: " + bad + ": outbound[0].path: expected a text\n");
    EXPECT_EQ(run({"push", directory_.path("missing.json")}), kExitFailure);
    EXPECT_TRUE(client_.calls_.empty());

    const std::string good = directory_.path("good.json");
    writeFile(good, "{\"outbound\": [{\"path\": \"/a\"}, {\"path\": \"/b\"}], \"inbound\": []}");
    EXPECT_EQ(run({"push", good}), kExitSuccess);
    // The getInbound after sendAll comes from the fake's record of the push.
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{kConnect, "sendAll 2 0", "getInbound"}))
        << "the push is followed by a query that shows it applied";
    std::string error;
    EXPECT_EQ(readRulesFile(files_.rulesPath, MissingFile::isAnError, &error),
              (UserRules{{{{"path", "/a"}}, {{"path", "/b"}}}, {}}));
}

TEST_F(CommandsTest, ClearForgetsTheRulesFileOnlyWhenAsked) {
    const UserRules rules{{{{"path", "/a"}}}, {}};
    std::string error;
    ASSERT_TRUE(writeRulesFile(files_.rulesPath, rules, &error));
    // A plain clear keeps the file; only --forget empties it. A file that no longer parses makes
    // --forget fail, untouched and without any call.
    EXPECT_EQ(run({"clear"}), kExitSuccess);
    EXPECT_EQ(readRulesFile(files_.rulesPath, MissingFile::isAnError, &error), rules);
    EXPECT_EQ(run({"clear", "--forget"}), kExitSuccess);
    EXPECT_EQ(readRulesFile(files_.rulesPath, MissingFile::isAnError, &error), UserRules{});

    writeFile(files_.rulesPath, "not json");
    client_.calls_.clear();
    EXPECT_EQ(run({"clear", "--forget"}), kExitFailure);
    EXPECT_EQ(readFile(files_.rulesPath), "not json");
    EXPECT_TRUE(client_.calls_.empty());
}

TEST_F(CommandsTest, AddedRulesGoFirstAndAreSentWithoutTheirEnd) {
    // The first step saves an expiry one and a half hours ahead of the fake clock. The last step
    // adds the same rule without a limit, which replaces it at the head of the list. Counting
    // outbound curl 443, block with uid, and the old rule gives 3 outbound and 1 inbound, matching
    // "sendAll 3 1". The port given as 0443 is reported as 443.
    const OutboundRule old{{"path", "/usr/bin/curl"}, {"action", "BLOCK"}};
    std::string error;
    ASSERT_TRUE(writeRulesFile(files_.rulesPath, {{old}, {}}, &error));
    const struct {
        std::vector<std::string> args;
        std::string said;
    } kSteps[] = {
        {{"allow", "/usr/bin/curl", "--port", "0443", "--protocol", "tcp", "--for", "1h30m"},
         "Added rule 1: allow outbound /usr/bin/curl, port 443, protocol tcp, remote any, until "
         "2025-06-01 13:30:00.\n"},
        {{"block", "--inbound", "--port", "6000:6010", "--from", "10.0.0.*", "--until-reboot"},
         "Added rule 3: block inbound -, local ports 6000:6010, protocol any, remote 10.0.0.*, "
         "until reboot.\n"},
        {{"block", "/usr/bin/curl", "--uid", "1000"},
         "Added rule 1: block outbound /usr/bin/curl (uid 1000), port any, protocol any, remote "
         "any, no time limit.\n"},
        {{"allow", "/usr/bin/curl", "--port", "443", "--protocol", "tcp"},
         "Added rule 1: allow outbound /usr/bin/curl, port 443, protocol tcp, remote any, no time "
         "limit.\n"},
    };
    // Output and calls are cleared each step, so the checks after the loop see only the last
    // step's calls.
    for (const auto& step : kSteps) {
        out_.str("");
        client_.calls_.clear();
        EXPECT_EQ(run(step.args), kExitSuccess) << step.args[1] << ": " << err_.str();
        EXPECT_EQ(out_.str(), step.said);
    }
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{kConnect, "sendAll 3 1", "getInbound"}));
    // The inbound rule was saved with "boot:boot-a" but is sent without its expiry.
    EXPECT_EQ(client_.sentInbound_,
              (std::vector<InboundRuleDictionary>{
                  {{"remoteAddress", {"10.0.0.*"}}, {"localPorts", {"6000:6010"}}}}));
    const OutboundRule curl443{{"path", "/usr/bin/curl"},
                               {"action", "PASS"},
                               {"remotePort", "443"},
                               {"socketProtocol", "tcp"}};
    EXPECT_EQ(savedRules(),
              (UserRules{
                  {curl443, {{"path", "/usr/bin/curl"}, {"action", "BLOCK"}, {"uid", "1000"}}, old},
                  {{{"remoteAddress", {"10.0.0.*"}},
                    {"localPorts", {"6000:6010"}},
                    {"expires", {"boot:boot-a"}}}}}))
        << "the same rule added again replaces the time-limited one";
}

TEST_F(CommandsTest, DeleteRemovesTheNumberedRuleAndSendsTheRest) {
    const UserRules rules{{{{"path", "/a"}}, {{"path", "/b"}}}, {{{"remoteAddress", {"lan"}}}}};
    std::string error;
    ASSERT_TRUE(writeRulesFile(files_.rulesPath, rules, &error));
    // Rule 3 is the only inbound rule after two outbound ones. After it and then rule 1 are
    // deleted, /b alone remains and is pushed as "sendAll 1 0".
    EXPECT_EQ(run({"delete", "3"}), kExitSuccess) << err_.str();
    EXPECT_EQ(run({"delete", "1"}), kExitSuccess) << err_.str();
    EXPECT_EQ(savedRules(), (UserRules{{{{"path", "/b"}}}, {}}));
    EXPECT_EQ(client_.calls_.back(), "getInbound");
    EXPECT_EQ(client_.calls_[client_.calls_.size() - 2], "sendAll 1 0");
    EXPECT_TRUE(out_.str().starts_with("Deleted rule 3: block inbound -, local ports none"))
        << out_.str();

    client_.calls_.clear();
    // With one rule left, number 2 is out of range. The command fails before any call, and the
    // file keeps /b.
    EXPECT_EQ(run({"delete", "2"}), kExitFailure);
    EXPECT_EQ(err_.str(), "Varnel: there is no rule 2 (you have 1; see 'Varnel rules')\n");
    EXPECT_TRUE(client_.calls_.empty());
    EXPECT_EQ(savedRules(), (UserRules{{{{"path", "/b"}}}, {}}));
}

TEST_F(CommandsTest, RuleChangesAreSavedWhenTheExtensionIsAwayAndNothingIsWrittenOnError) {
    client_.registers_ = false;
    // The rule is saved with the pass action even though sending fails.
    EXPECT_EQ(run({"allow", "/usr/bin/ssh"}), kExitFailure);
    EXPECT_NE(err_.str().find(kUnreachable), std::string::npos);
    EXPECT_EQ(savedRules(), (UserRules{{{{"path", "/usr/bin/ssh"}, {"action", "PASS"}}}, {}}));

    writeFile(files_.rulesPath, "{\"outbound\": [{\"path\": \"/x\", \"expires\": \"soon\"}]}");
    err_.str("");
    // A saved expiry that does not parse stops the change: the error names the entry, and the file
    // keeps its text.
    EXPECT_EQ(run({"block", "/usr/bin/nc"}), kExitFailure);
    EXPECT_EQ(err_.str(), "Varnel: " + files_.rulesPath +
                              ": outbound[0].expires: expected a UTC time like "
                              "2025-06-01T12:00:00Z, or boot: and a boot id\n");
    EXPECT_EQ(readFile(files_.rulesPath),
              "{\"outbound\": [{\"path\": \"/x\", \"expires\": \"soon\"}]}");
}

TEST_F(CommandsTest, PushSendsNeitherExpiredRulesNorExpiries) {
    const std::string file = directory_.path("mine.json");
    // /a expired at 11:00, before the fake clock's time, and boot-z is not the clock's boot id
    // "boot-a". Only /b is sent, and that is all the report counts.
    writeFile(file,
              "{\"outbound\": [{\"path\": \"/a\", \"expires\": \"2025-06-01T11:00:00Z\"},"
              " {\"path\": \"/b\", \"expires\": \"boot:boot-a\"}],"
              " \"inbound\": [{\"remoteAddress\": [\"any\"], \"expires\": [\"boot:boot-z\"]}]}");
    EXPECT_EQ(run({"push", file}), kExitSuccess) << err_.str();
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{kConnect, "sendAll 1 0", "getInbound"}));
    EXPECT_EQ(out_.str(),
              "Sent 1 outbound and 0 inbound rules; saved them in " + files_.rulesPath + ".\n");
}

TEST_F(CommandsTest, RulesListsTheFileAsATableOrJson) {
    // Setting TZ to UTC makes the local times in the table equal the UTC expiries in the file.
    setenv("TZ", "UTC", 1);
    tzset();
    writeFile(files_.rulesPath,
              "{\"outbound\": [{\"path\": \"/usr/bin/curl\", \"remotePort\": \"443\", "
              "\"action\": \"PASS\", \"expires\": \"2025-06-01T13:00:00Z\"},"
              " {\"path\": \"/usr/bin/\\u001b[2J\", \"expires\": \"2025-06-01T11:00:00Z\"}],"
              " \"inbound\": [{\"serviceName\": [\"sshd\"], \"remoteAddress\": [\"lan\"],"
              " \"localPorts\": [\"22\", \"6000:6010\"], \"socketProtocols\": [\"tcp\", \"udp\"],"
              " \"action\": [], \"expires\": [\"boot:boot-a\"]}]}");
    EXPECT_EQ(run({"rules"}), kExitSuccess) << err_.str();
    // The escape byte in the second path is shown as \x1B, the inbound rule's empty action list
    // reads as allow, and the earlier expiry shows as expired.
    EXPECT_EQ(out_.str(),
              "#  DIRECTION  PROGRAM/SERVICE   PORTS         REMOTE  PROTOCOL  ACTION  EXPIRES\n"
              "1  outbound   /usr/bin/curl     443           any     any       allow   "
              "2025-06-01 13:00:00\n"
              "2  outbound   /usr/bin/\\x1B[2J  any           any     any       block   expired\n"
              "3  inbound    sshd              22,6000:6010  lan     tcp,udp   allow   "
              "until reboot\n");
    EXPECT_TRUE(client_.calls_.empty()) << "the extension is not asked";

    out_.str("");
    EXPECT_EQ(run({"rules", "--json"}), kExitSuccess);
    const nlohmann::json listed = nlohmann::json::parse(out_.str());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(
        listed[0]["rule"],
        nlohmann::json({{"path", "/usr/bin/curl"}, {"remotePort", "443"}, {"action", "PASS"}}));
    EXPECT_EQ(listed[0]["expires"], "2025-06-01T13:00:00Z");
    EXPECT_EQ(listed[1]["expired"], true);
    EXPECT_EQ(listed[2]["number"], 3);
    EXPECT_EQ(listed[2]["direction"], "inbound");
    EXPECT_EQ(listed[2]["expires"], "boot:boot-a");

    // Once the file is removed, it reads as empty and the table becomes "No rules.".
    std::filesystem::remove(files_.rulesPath);
    out_.str("");
    EXPECT_EQ(run({"rules"}), kExitSuccess);
    EXPECT_EQ(out_.str(), "No rules.\n");
}

TEST_F(CommandsTest, PendingListsTheAgentsPromptsAndDecisions) {
    const FlowDescriptor curl{"/usr/bin/curl", "1000", std::nullopt, "2",  "1.2.3.4",
                              "50000",         "443",  "tcp",        false};
    // Prompt 3 has two more connections waiting and a deadline. Prompt 5 is late, so it gets the
    // "time is up" text instead of a deadline.
    prompts_.pending_ = {PromptView{3, curl, 2, clock_.now_, false},
                         PromptView{5, curl, 0, clock_.now_, true}};
    prompts_.decisions_ = {Decision{clock_.now_, curl, Answer{false, true, false}, true, 1}};
    EXPECT_EQ(run({"pending"}), kExitSuccess);
    const std::string text = out_.str();
    EXPECT_NE(text.find("3  /usr/bin/curl (user 1000) outbound to 1.2.3.4 port 443 tcp; curl: 2 "
                        "more connections waiting; answer by "),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("5  /usr/bin/curl (user 1000) outbound to 1.2.3.4 port 443 tcp; time is up"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("blocked /usr/bin/curl (user 1000) outbound to 1.2.3.4 port 443 tcp, "
                        "this port only, after the time to answer"),
              std::string::npos)
        << text;
    EXPECT_TRUE(client_.calls_.empty()) << "the extension is not asked";
}

TEST_F(CommandsTest, AnswerReachesTheAgentAndSaysWhatHappened) {
    // "--port" sets onlyThisPort, so the agent receives Answer{true, true, false}. Prompt 4 fails
    // with the agent's own message.
    EXPECT_EQ(run({"answer", "3", "allow", "--port"}), kExitSuccess);
    EXPECT_EQ(out_.str(), "Allowed it\n");
    EXPECT_EQ(prompts_.answers_,
              (std::vector<std::pair<uint64_t, Answer>>{{3, Answer{true, true, false}}}));
    EXPECT_EQ(run({"answer", "4", "block"}), kExitFailure);
    EXPECT_EQ(err_.str(), "Varnel: No prompt 4\n");
}

TEST_F(CommandsTest, WithoutARunningAgentPendingAndAnswerFail) {
    // With no agent, both prompt commands fail; the first prints the "no Varnel agent" text.
    prompts_.running_ = false;
    EXPECT_EQ(run({"pending"}), kExitFailure);
    EXPECT_NE(err_.str().find("no Varnel agent runs in this session"), std::string::npos);
    EXPECT_EQ(run({"answer", "3", "allow"}), kExitFailure);
}

}  // namespace
}  // namespace varnel::app
