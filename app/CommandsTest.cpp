/*
 * Tests the command-line commands end to end. Each test parses arguments and runs them against a
 * fake provider client that records its calls as text. It then checks the exit code, the recorded
 * calls, the output and error text, and the rules and settings files left in a temporary
 * directory. The fixture keeps one client, one pair of streams and one pair of file paths for the
 * whole test. Output therefore piles up across runs, and tests clear the recorded calls themselves
 * before comparing them.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "app/Commands.h"
#include "app/RulesFile.h"
#include "app/SettingsFile.h"

namespace varnel::app {
namespace {

using testing::FakeProviderClient;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

constexpr char kBundle[] = "/lib/varnel/VarnelExtension.systemextension";
const std::string kConnect = std::string("connect ") + kBundle;

class CommandsTest : public ::testing::Test {
  protected:
    // Parses the words as a command line, expecting success, and runs the result with a context
    // built from the fixture's shared client, bundle, files and streams; returns the command's
    // exit code.
    int run(const std::vector<std::string>& args) {
        std::string error;
        const std::optional<Invocation> invocation = parseCommandLine(args, &error);
        EXPECT_TRUE(invocation) << error;
        CommandContext context{client_, kBundle, files_, out_, err_};
        return runCommand(*invocation, context);
    }
    // Whatever readSettingsFile cannot return is replaced by default Settings, so a comparison
    // fails rather than the test stopping.
    Settings savedSettings() {
        std::string error;
        return readSettingsFile(files_.settingsPath, &error).value_or(Settings{});
    }

    TemporaryDirectory directory_;
    // Both files lie in the test's own temporary directory.
    AgentFiles files_{directory_.path("rules.json"), directory_.path("settings.json")};
    FakeProviderClient client_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(CommandsTest, EachCommandSendsItsCalls) {
    // Every expected call list opens with the connection to the bundle. In the options case the
    // digits follow the settings in the order dns, root, lan, system and then rapportd, dynports,
    // all on by default, so root off gives 1011 and rapportd off gives 01.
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
    for (const auto& testCase : kCases) {
        // Only the recorded calls are reset per case; out_ keeps the text of every case for the
        // checks after the loop.
        client_.calls_.clear();
        EXPECT_EQ(run(testCase.args), kExitSuccess) << testCase.args[0] << ": " << err_.str();
        EXPECT_EQ(client_.calls_, testCase.calls) << testCase.args[0];
    }
    // Status, the first case, writes these two lines; one of the cases also points to the
    // extension's log.
    EXPECT_NE(out_.str().find("inbound filtering:  off\noutbound filtering: on\n"),
              std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("journalctl -t VarnelExtension"), std::string::npos);
}

TEST_F(CommandsTest, SwitchesAndOptionsAreSavedEvenWhenTheExtensionIsAway) {
    // With registration refused, both commands fail and each writes one unreachable line naming
    // the bundle, yet both changes are saved despite the failure.
    client_.registers_ = false;
    EXPECT_EQ(run({"enable", "inbound"}), kExitFailure);
    EXPECT_EQ(run({"options", "--lan", "off"}), kExitFailure);
    EXPECT_EQ(err_.str(), std::string("Varnel: ") + kUnreachable + " (bundle " + kBundle + ")\n" +
                              "Varnel: " + kUnreachable + " (bundle " + kBundle + ")\n");
    // Apart from the two changes, the saved settings equal the defaults.
    Settings expected;
    expected.filterInbound = true;
    expected.lan = false;
    EXPECT_EQ(savedSettings(), expected);
}

TEST_F(CommandsTest, ConnectionLostAfterRegisteringIsAFailure) {
    // Registration succeeds but the connection is reported lost, so status fails with the
    // unreachable message and prints no status.
    client_.connected_ = false;
    EXPECT_EQ(run({"status"}), kExitFailure);
    EXPECT_NE(err_.str().find(kUnreachable), std::string::npos);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, BrokenSettingsAreNeitherOverwrittenNorSent) {
    // "tru" makes the file invalid JSON: the command must fail before any call, report the path
    // and line, and leave the file as it was.
    writeFile(files_.settingsPath, "{\"dns\": tru}");
    EXPECT_EQ(run({"disable", "outbound"}), kExitFailure);
    EXPECT_TRUE(client_.calls_.empty());
    EXPECT_TRUE(err_.str().starts_with("Varnel: " + files_.settingsPath + ":1:")) << err_.str();
    EXPECT_EQ(readFile(files_.settingsPath), "{\"dns\": tru}");
}

TEST_F(CommandsTest, PushChecksTheFileThenReplacesTheUsersRules) {
    // The existing /old rule shows that a good push replaces the file's content rather than
    // merging with it; the bad file and the missing file both fail without any call to the
    // extension.
    writeFile(files_.rulesPath, "{\"outbound\": [{\"path\": \"/old\"}]}");
    const std::string bad = directory_.path("bad.json");
    writeFile(bad, "{\"outbound\": [{\"path\": 1}]}");
    EXPECT_EQ(run({"push", bad}), kExitFailure);
    EXPECT_EQ(err_.str(), "Varnel: " + bad + ": outbound[0].path: expected a text\n");
    EXPECT_EQ(run({"push", directory_.path("missing.json")}), kExitFailure);
    EXPECT_TRUE(client_.calls_.empty());

    const std::string good = directory_.path("good.json");
    writeFile(good, "{\"outbound\": [{\"path\": \"/a\"}, {\"path\": \"/b\"}], \"inbound\": []}");
    EXPECT_EQ(run({"push", good}), kExitSuccess);
    // Two outbound and no inbound rules give "sendAll 2 0", and the rules file then holds exactly
    // the pushed rules.
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{kConnect, "sendAll 2 0"}));
    std::string error;
    EXPECT_EQ(readRulesFile(files_.rulesPath, MissingFile::isAnError, &error),
              (UserRules{{{{"path", "/a"}}, {{"path", "/b"}}}, {}}));
}

TEST_F(CommandsTest, ClearForgetsTheRulesFileOnlyWhenAsked) {
    // Plain clear only asks the extension to remove its rules, while --forget also empties the
    // rules file; when that file is broken, clear --forget fails without touching it or calling
    // the extension.
    const UserRules rules{{{{"path", "/a"}}}, {}};
    std::string error;
    ASSERT_TRUE(writeRulesFile(files_.rulesPath, rules, &error));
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

}  // namespace
}  // namespace varnel::app
