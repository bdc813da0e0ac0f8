/*
 * Tests the rules and settings files. Writing then reading gives back the same values. A write
 * leaves a single file with mode 0600 and no temporary file, and a failed replacement keeps the
 * old content. A missing file reads as empty or as an error, as asked. Bad text is reported with
 * the path followed by a line and column or by the offending key. The settings tests also pin the
 * defaults, and one test checks that addOutboundRuleOnce ignores a rule already present.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "app/RulesFile.h"
#include "app/SettingsFile.h"

namespace varnel::app {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Two outbound rules, each a map from key to one text, and one inbound rule, whose keys map to
// lists of texts.
const UserRules kSampleRules{{{{"path", "/usr/bin/curl"}, {"action", "PASS"}},
                              {{"path", "/usr/bin/nc"}, {"action", "BLOCK"}, {"remotePort", "25"}}},
                             {{{"serviceName", {"sshd"}},
                               {"remoteAddress", {"any"}},
                               {"localPorts", {"22"}},
                               {"socketProtocols", {"tcp"}},
                               {"action", {"PASS"}}}}};

TEST(RulesFileTest, WrittenRulesReadBackEqualAndLeaveNoTemporaryFile) {
    TemporaryDirectory directory;
    // The parent directories do not exist yet, so the write must create them.
    const std::string path = directory.path("config/varnel/rules.json");
    std::string error;
    ASSERT_TRUE(writeRulesFile(path, kSampleRules, &error)) << error;

    EXPECT_EQ(readRulesFile(path, MissingFile::isAnError, &error), kSampleRules) << error;
    // A single entry means the temporary file was renamed into place, not left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path("config/varnel")),
                            std::filesystem::directory_iterator()),
              1);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(RulesFileTest, MissingFileIsEmptyOnlyWhenAllowed) {
    TemporaryDirectory directory;
    std::string error;
    // The same missing path reads as no rules or fails, depending on MissingFile; the error is the
    // path followed by the system's text for the failure.
    EXPECT_EQ(readRulesFile(directory.path("none.json"), MissingFile::readsAsEmpty, &error),
              UserRules{});
    EXPECT_FALSE(readRulesFile(directory.path("none.json"), MissingFile::isAnError, &error));
    EXPECT_EQ(error, directory.path("none.json") + ": No such file or directory");
}

TEST(RulesFileTest, FailedReplacementKeepsTheOldContent) {
    TemporaryDirectory directory;
    const std::string path = directory.path("rules.json");
    // A directory sitting at the rules path makes the replacement fail; its content must survive,
    // the error must start with the path, and the root must hold nothing but that directory.
    std::filesystem::create_directory(path);
    writeFile(path + "/keep", "old");
    std::string error;

    EXPECT_FALSE(writeRulesFile(path, kSampleRules, &error));
    EXPECT_TRUE(error.starts_with(path + ": ")) << error;
    EXPECT_EQ(readFile(path + "/keep"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.root()),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file is removed";
}

TEST(RulesFileTest, BadFilesAreReportedWithPathAndPlace) {
    // Each expected error holds only what follows the path. JSON errors give line and column
    // counted from 1, so the trailing comma case points at the closing brace in column 30, then
    // "not valid JSON: " and the parser's own reason, which is not compared. Shape errors name a
    // key path such as outbound[1].remotePort, with list indexes counted from 0.
    const struct {
        const char* name;
        std::string text;
        std::string error;  // after "PATH"
    } kCases[] = {
        {"trailing comma on line 3",
         "{\n  \"outbound\": [\n    {\"path\": \"/usr/bin/curl\",}\n  ]\n}",
         ":3:30: not valid JSON: "},
        {"unterminated list", "{\"outbound\": [", ":1:15: not valid JSON: "},
        {"top level list", "[]", ": expected an object with \"outbound\" and \"inbound\" lists"},
        {"typo in a key", "{\"outbond\": []}",
         ": outbond: unknown key (expected \"outbound\" or \"inbound\")"},
        {"outbound not a list", "{\"outbound\": {}}", ": outbound: expected a list of rules"},
        {"number as outbound value", "{\"outbound\": [{}, {\"remotePort\": 443}]}",
         ": outbound[1].remotePort: expected a text"},
        {"outbound rule not an object", "{\"outbound\": [\"curl\"]}",
         ": outbound[0]: expected an object of texts"},
        {"inbound value not a list", "{\"inbound\": [{\"localPorts\": \"22\"}]}",
         ": inbound[0].localPorts: expected a list of texts"},
        {"inbound list holds a number", "{\"inbound\": [{\"localPorts\": [22]}]}",
         ": inbound[0].localPorts: expected a list of texts"},
    };
    for (const auto& testCase : kCases) {
        std::string error;
        EXPECT_FALSE(parseRules(testCase.text, "/home/u/rules.json", &error)) << testCase.name;
        EXPECT_TRUE(error.starts_with("/home/u/rules.json" + testCase.error))
            << testCase.name << ": " << error;
    }
}

TEST(RulesFileTest, EmptyTextAndPartialDocumentsRead) {
    // Whitespace-only text reads as no rules, and a document may give just one of the two lists.
    std::string error;
    EXPECT_EQ(parseRules(" \n", "p", &error), UserRules{});
    EXPECT_EQ(parseRules("{\"inbound\": [{\"remoteAddress\": [\"any\"]}]}", "p", &error),
              (UserRules{{}, {{{"remoteAddress", {"any"}}}}}));
}

TEST(RulesFileTest, OutboundRuleIsAddedOnce) {
    // The first add returns true; repeating it, or adding a rule the sample already holds, returns
    // false, leaving the 2 sample rules plus wget, 3 in all.
    UserRules rules = kSampleRules;
    const OutboundRule rule{{"path", "/usr/bin/wget"}, {"action", "PASS"}};
    EXPECT_TRUE(addOutboundRuleOnce(rules, rule));
    EXPECT_FALSE(addOutboundRuleOnce(rules, rule));
    EXPECT_FALSE(addOutboundRuleOnce(rules, kSampleRules.outbound[1]));
    EXPECT_EQ(rules.outbound.size(), 3u);
}

TEST(SettingsFileTest, MissingKeysKeepTheirDefaults) {
    std::string error;
    // Keys left out keep their defaults, and empty text gives all defaults: both filter switches
    // off, all six options on.
    Settings expected;
    expected.filterOutbound = true;
    expected.lan = false;
    EXPECT_EQ(parseSettings("{\"filterOutbound\": true, \"lan\": false}", "s", &error), expected);
    EXPECT_EQ(parseSettings("", "s", &error), Settings{});
    const Settings defaults;
    EXPECT_FALSE(defaults.filterInbound || defaults.filterOutbound);
    EXPECT_TRUE(defaults.dns && defaults.root && defaults.lan && defaults.system &&
                defaults.rapportd && defaults.dynports);
}

TEST(SettingsFileTest, WrittenSettingsReadBackEqual) {
    // Non-default values for both a switch and an option must survive the round trip.
    TemporaryDirectory directory;
    Settings settings;
    settings.filterInbound = true;
    settings.dynports = false;
    std::string error;
    ASSERT_TRUE(writeSettingsFile(directory.path("settings.json"), settings, &error)) << error;
    EXPECT_EQ(readSettingsFile(directory.path("settings.json"), &error), settings);
}

TEST(SettingsFileTest, BadSettingsAreReportedWithPathAndKey) {
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } kCases[] = {
        {"typo in a key", "{\"filterInbund\": true}",
         "/c/settings.json: filterInbund: unknown key"},
        {"text instead of Boolean", "{\"dns\": \"on\"}",
         "/c/settings.json: dns: expected true or false"},
        {"not an object", "true", "/c/settings.json: expected an object of switches and options"},
        {"broken JSON on line 2", "{\"dns\": true,\n \"lan\" ]}",
         "/c/settings.json:2:8: not valid JSON: "},
    };
    for (const auto& testCase : kCases) {
        std::string error;
        EXPECT_FALSE(parseSettings(testCase.text, "/c/settings.json", &error)) << testCase.name;
        EXPECT_TRUE(error.starts_with(testCase.error)) << testCase.name << ": " << error;
    }
}

}  // namespace
}  // namespace varnel::app
