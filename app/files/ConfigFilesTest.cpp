/*
 * Tests the config-file layer end to end: rules files written atomically and read back, errors
 * that name the path and the place, rule expiries, the directory lock and the settings file. Each
 * test that touches the disk works inside its own `TemporaryDirectory` and uses its `readFile` and
 * `writeFile` helpers. Parsing tests call `parseRules` and `parseSettings` on text directly, with
 * a made-up path that only has to appear at the start of the error. Expiry tests feed fixed times
 * and boot ids, or a `FakeRuleClock`, so no result depends on the real clock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"
#include "app/files/SettingsFile.h"
#include "app/testing/AppTestSupport.h"

namespace varnel::app {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// Two outbound rules (one passes, one blocks with a port) and one inbound rule for sshd. The
// write/read and add-once tests share it, and `outbound[1]` serves as a rule that is already
// present.
const UserRules kSampleRules{{{{"path", "/usr/bin/curl"}, {"action", "PASS"}},
                              {{"path", "/usr/bin/nc"}, {"action", "BLOCK"}, {"remotePort", "25"}}},
                             {{{"serviceName", {"sshd"}},
                               {"remoteAddress", {"any"}},
                               {"localPorts", {"22"}},
                               {"socketProtocols", {"tcp"}},
                               {"action", {"PASS"}}}}};

TEST(RulesFileTest, WrittenRulesReadBackEqualAndLeaveNoTemporaryFile) {
    TemporaryDirectory directory;
    // The parent directories "config/varnel" do not exist yet, so the write must create them.
    const std::string path = directory.path("config/varnel/rules.json");
    std::string error;
    ASSERT_TRUE(writeRulesFile(path, kSampleRules, &error)) << error;

    EXPECT_EQ(readRulesFile(path, MissingFile::isAnError, &error), kSampleRules) << error;
    // Exactly one entry in the new directory means the temporary file was renamed onto the target
    // and nothing else was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path("config/varnel")),
                            std::filesystem::directory_iterator()),
              1);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Masking with 0777 keeps only the permission bits; the file keeps the 0600 mode of the
    // temporary file it was renamed from.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(RulesFileTest, MissingFileIsEmptyOnlyWhenAllowed) {
    TemporaryDirectory directory;
    std::string error;
    // With `readsAsEmpty` a missing file reads as empty text, which `parseRules` turns into no
    // rules.
    EXPECT_EQ(readRulesFile(directory.path("none.json"), MissingFile::readsAsEmpty, &error),
              UserRules{});
    EXPECT_FALSE(readRulesFile(directory.path("none.json"), MissingFile::isAnError, &error));
    // The message is the path, ": ", then the system's text for a missing file.
    EXPECT_EQ(error, directory.path("none.json") + ": No such file or directory");
}

TEST(RulesFileTest, FailedReplacementKeepsTheOldContent) {
    TemporaryDirectory directory;
    const std::string path = directory.path("rules.json");
    // The target is a directory holding a file, so renaming a regular file over it fails and the
    // write as a whole must fail.
    std::filesystem::create_directory(path);
    writeFile(path + "/keep", "old");
    std::string error;

    EXPECT_FALSE(writeRulesFile(path, kSampleRules, &error));
    EXPECT_TRUE(error.starts_with(path + ": ")) << error;
    // The directory's content survives the failed replacement.
    EXPECT_EQ(readFile(path + "/keep"), "old");
    // The root holds only that directory, so the temporary file was deleted after the rename
    // failed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.root()),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file is removed";
}

TEST(RulesFileTest, BadFilesAreReportedWithPathAndPlace) {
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
        // Only the start is compared: after "not valid JSON: " comes the JSON library's own
        // message.
        EXPECT_FALSE(parseRules(testCase.text, "/home/u/rules.json", &error)) << testCase.name;
        EXPECT_TRUE(error.starts_with("/home/u/rules.json" + testCase.error))
            << testCase.name << ": " << error;
    }
}

// A document with no "expires" key anywhere. Keys the reader does not know inside a rule, such as
// "uid" or "comment", are kept as text.
TEST(RulesFileTest, FilesWithoutExpiriesReadAsBefore) {
    // The example of the documentation, as written before rules could end.
    const std::string text = R"({
  "outbound": [
    {"path": "/usr/bin/curl", "action": "PASS"},
    {"path": "/usr/bin/nc", "action": "BLOCK", "remotePort": "25", "socketProtocol": "tcp"},
    {"uid": "1000", "path": "/opt/tool/", "action": "PASS", "comment": "kept"}
  ],
  "inbound": [
    {"serviceName": ["sshd"], "remoteAddress": ["lan"], "localPorts": ["22"],
     "socketProtocols": ["tcp"], "action": ["PASS"]},
    {"serviceName": ["dev server"], "remoteAddress": ["any"], "localPorts": ["8000:8099"]}
  ]
})";
    std::string error;
    const std::optional<UserRules> rules = parseRules(text, "p", &error);
    ASSERT_TRUE(rules) << error;
    EXPECT_EQ(
        rules->outbound[2],
        (OutboundRule{
            {"uid", "1000"}, {"path", "/opt/tool/"}, {"action", "PASS"}, {"comment", "kept"}}));
    EXPECT_EQ(rules->inbound[1], (InboundRuleDictionary{{"serviceName", {"dev server"}},
                                                        {"remoteAddress", {"any"}},
                                                        {"localPorts", {"8000:8099"}}}));
    // No rule has a time expiry, so there is no next expiry.
    EXPECT_EQ(nextExpiry(*rules), std::nullopt);
    testing::FakeRuleClock clock;
    // Nothing is expired and there is no expiry key to strip, so the copy sent out equals the
    // input.
    EXPECT_EQ(rulesForExtension(*rules, clock), *rules) << "sent exactly as read";
}

// An empty expected error means the text must parse; `starts_with("")` is then always true, so
// only `has_value` is really checked.
TEST(RulesFileTest, ExpiriesAreCheckedWhereTheyStand) {
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
    } kCases[] = {
        {"a UTC time", R"({"outbound": [{"expires": "2025-06-01T12:00:00Z"}]})", ""},
        {"a boot", R"({"inbound": [{"remoteAddress": ["any"], "expires": ["boot:b1"]}]})", ""},
        {"no zone", R"({"outbound": [{"expires": "2025-06-01T12:00:00"}]})",
         "p: outbound[0].expires: expected a UTC time like"},
        {"February 30th", R"({"outbound": [{"expires": "2025-02-30T12:00:00Z"}]})",
         "p: outbound[0].expires: expected a UTC time like"},
        {"empty boot id", R"({"outbound": [{}, {"expires": "boot:"}]})",
         "p: outbound[1].expires: expected a UTC time like"},
        {"inbound as a text", R"({"inbound": [{"expires": "boot:b1"}]})",
         "p: inbound[0].expires: expected a list of texts"},
        {"inbound with two", R"({"inbound": [{"expires": ["boot:b1", "boot:b2"]}]})",
         "p: inbound[0].expires: a list of one text, expected a UTC time like"},
    };
    for (const auto& testCase : kCases) {
        std::string error;
        const std::optional<UserRules> rules = parseRules(testCase.text, "p", &error);
        EXPECT_EQ(rules.has_value(), testCase.error.empty()) << testCase.name << ": " << error;
        EXPECT_TRUE(error.starts_with(testCase.error)) << testCase.name << ": " << error;
    }
}

TEST(RuleExpiryTest, TimesAndBootsEndRules) {
    const WallClock::time_point noon = *parseUtcTime("2025-06-01T12:00:00Z");
    // The parsed time gives the expected count of seconds since the epoch, so `timegm` read the
    // fields as UTC.
    EXPECT_EQ(WallClock::to_time_t(noon), 1748779200);
    // 3661 seconds is 1 h 1 min 1 s, which shows up in the formatted hour, minute and second.
    EXPECT_EQ(formatUtcTime(noon + std::chrono::seconds(3661)), "2025-06-01T13:01:01Z");
    // The expiry of each case is made in the loop: GCC 12 at -O2 misreads the destruction of a
    // table of optional texts as a use of uninitialised memory.
    const struct {
        const char* name;
        // A negative number puts the expiry before noon, so it has already passed.
        std::optional<int> secondsAfterNoon;  // the expiry's time, if it has one
        const char* boot;                     // the expiry's boot id, if it has one
        const char* bootId;                   // the current boot's
        bool expired;
    } kCases[] = {
        {"a second before", 1, nullptr, "b1", false},
        {"at the time", 0, nullptr, "b1", true},
        {"after the time", -1, nullptr, "b1", true},
        {"this boot", std::nullopt, "b1", "b1", false},
        {"an earlier boot", std::nullopt, "b0", "b1", true},
        {"boot unknown", std::nullopt, "b0", "", false},
    };
    // The check is made at noon. An expiry exactly at noon counts as expired because the
    // comparison is `<=`. An empty current boot id never expires a boot expiry.
    for (const auto& testCase : kCases) {
        Expiry expiry;
        if (testCase.secondsAfterNoon) {
            expiry.at = noon + std::chrono::seconds(*testCase.secondsAfterNoon);
        }
        if (testCase.boot != nullptr) {
            expiry.bootId = testCase.boot;
        }
        EXPECT_EQ(isExpired(expiry, noon, testCase.bootId), testCase.expired) << testCase.name;
    }
}

TEST(RuleExpiryTest, NextExpiryIsTheEarliestTimeOfEitherDirection) {
    // Outbound holds a time expiry at 14:00, a boot expiry and a rule with none; inbound holds a
    // time expiry at 13:00. Boot expiries are skipped, and the inbound time wins because it is
    // earlier.
    const UserRules rules{{{{"expires", "2025-06-01T14:00:00Z"}}, {{"expires", "boot:b1"}}, {}},
                          {{{"expires", {"2025-06-01T13:00:00Z"}}}}};
    EXPECT_EQ(nextExpiry(rules), parseUtcTime("2025-06-01T13:00:00Z"));
}

TEST(RulesFileTest, EmptyTextAndPartialDocumentsRead) {
    std::string error;
    // Text of only whitespace reads as no rules rather than as broken JSON.
    EXPECT_EQ(parseRules(" \n", "p", &error), UserRules{});
    // A document with only "inbound" leaves the outbound list empty.
    EXPECT_EQ(parseRules("{\"inbound\": [{\"remoteAddress\": [\"any\"]}]}", "p", &error),
              (UserRules{{}, {{{"remoteAddress", {"any"}}}}}));
}

TEST(RulesFileTest, OutboundRuleIsAddedOnce) {
    UserRules rules = kSampleRules;
    const OutboundRule rule{{"path", "/usr/bin/wget"}, {"action", "PASS"}};
    EXPECT_TRUE(addOutboundRuleOnce(rules, rule));
    // The second call and the call with the sample's own outbound rule both find a match, so only
    // one rule is added: 2 + 1 = 3.
    EXPECT_FALSE(addOutboundRuleOnce(rules, rule));
    EXPECT_FALSE(addOutboundRuleOnce(rules, kSampleRules.outbound[1]));
    EXPECT_EQ(rules.outbound.size(), 3u);
}

TEST(DirectoryLockTest, HoldsTheDirectoryOfTheFileUntilItEnds) {
    TemporaryDirectory directory;
    const std::string file = directory.path("new/rules.json");
    // Opens the directory again as a separate open file description; `flock` on a separate
    // description conflicts even within the same process, so `LOCK_NB` fails while the lock object
    // holds the directory.
    const auto lockedElsewhere = [&] {
        const int fd = open(directory.path("new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return !free;
    };
    {
        const DirectoryLock lock(file);
        std::string error;
        ASSERT_TRUE(lock.held(&error)) << error;
        // The directory "new" did not exist before, so the lock also created it.
        EXPECT_TRUE(lockedElsewhere()) << "the directory was created and locked";
    }
    // The lock object's destructor ran at the end of the block and released the lock.
    EXPECT_FALSE(lockedElsewhere());
}

TEST(SettingsFileTest, MissingKeysKeepTheirDefaults) {
    std::string error;
    Settings expected;
    expected.filterOutbound = true;
    expected.lan = false;
    EXPECT_EQ(parseSettings("{\"filterOutbound\": true, \"lan\": false}", "s", &error), expected);
    // Empty text reads as the default settings.
    EXPECT_EQ(parseSettings("", "s", &error), Settings{});
    const Settings defaults;
    // By default both filters are off and every other switch is on.
    EXPECT_FALSE(defaults.filterInbound || defaults.filterOutbound);
    EXPECT_TRUE(defaults.dns && defaults.root && defaults.lan && defaults.system &&
                defaults.rapportd && defaults.dynports);
}

TEST(SettingsFileTest, WrittenSettingsReadBackEqual) {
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
