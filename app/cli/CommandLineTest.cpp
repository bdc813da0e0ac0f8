/*
 * Checks parseCommandLine, parseDuration and usageText through tables of cases. Valid argument
 * lists must give exactly the expected Invocation, compared whole through its defaulted ==, so any
 * field set by mistake fails. Invalid ones must fail with exactly the expected message, which pins
 * down which check runs first. Duration cases cover each unit, sums, the upper bound and malformed
 * text. Help cases check that each text belongs to the command named, wherever --help stands.
 */
#include <gtest/gtest.h>

#include "app/cli/CommandLine.h"

namespace varnel::app {
namespace {

// Builds the expected Invocation for a named command: commandNamed is true, as the parser sets it,
// and `edit` fills in only the fields the case expects to differ from the defaults.
Invocation make(Command command, const std::function<void(Invocation&)>& edit = {}) {
    Invocation invocation;
    invocation.command = command;
    invocation.commandNamed = true;
    if (edit) {
        edit(invocation);
    }
    return invocation;
}

TEST(CommandLineTest, ValidInvocations) {
    // A default Invocation: no arguments run the agent, with command watch but commandNamed false,
    // which tells it apart from the watch case.
    Invocation agent;
    // Program help names no command, so commandNamed stays false and command stays watch.
    Invocation programHelp;
    programHelp.help = true;
    // Each case pairs arguments with the whole Invocation they must yield; the name is printed on
    // a mismatch.
    const struct {
        const char* name;
        std::vector<std::string> args;
        Invocation expected;
    } kCases[] = {
        {"no command is the agent", {}, agent},
        {"watch", {"watch"}, make(Command::watch)},
        {"watch with a policy and globals after it",
         {"watch", "--answer", "deny", "--log-stderr", "--bundle=/b"},
         make(Command::watch,
              [](Invocation& i) {
                  // deny maps to false, and --bundle=/b shows the = form with global options after
                  // the command.
                  i.answerPolicy = false;
                  i.logStderr = true;
                  i.bundlePath = "/b";
              })},
        {"policy before the command",
         {"--answer=allow", "watch"},
         make(Command::watch, [](Invocation& i) { i.answerPolicy = true; })},
        {"status with a bundle",
         {"--bundle", "/opt/X.systemextension", "status"},
         make(Command::status, [](Invocation& i) { i.bundlePath = "/opt/X.systemextension"; })},
        {"enable outbound",
         {"enable", "outbound"},
         make(Command::enable, [](Invocation& i) { i.direction = Direction::outbound; })},
        {"disable inbound", {"disable", "inbound"}, make(Command::disable)},
        {"options: only the given ones",
         {"options", "--dns", "off", "--dynports=on"},
         make(Command::options,
              [](Invocation& i) {
                  // Only --dns and --dynports are set; the other four stay empty, which leaves
                  // their saved values in place.
                  i.optionChanges.dns = false;
                  i.optionChanges.dynports = true;
              })},
        {"push",
         {"push", "my rules.json"},
         make(Command::push, [](Invocation& i) { i.pushFile = "my rules.json"; })},
        {"print", {"print"}, make(Command::print)},
        {"clear keeps the file", {"clear"}, make(Command::clear)},
        {"clear --forget",
         {"clear", "--forget"},
         make(Command::clear, [](Invocation& i) { i.forget = true; })},
        {"rules", {"rules"}, make(Command::rules)},
        {"rules as JSON",
         {"rules", "--json"},
         make(Command::rules, [](Invocation& i) { i.json = true; })},
        {"allow a program",
         {"allow", "/usr/bin/curl"},
         make(Command::allow, [](Invocation& i) { i.rule.path = "/usr/bin/curl"; })},
        {"block with every outbound option, ports in their shortest form",
         {"block", "--port=0025", "/usr/bin/nc", "--protocol", "tcp", "--uid", "01000", "--for",
          "1h30m"},
         make(Command::block,
              [](Invocation& i) {
                  // Ports and user ids come back in shortest form: 0025 becomes 25 and 01000
                  // becomes 1000. 1h30m is 3600 + 1800 = 5400 seconds, and the path operand may
                  // stand among the options.
                  i.rule.path = "/usr/bin/nc";
                  i.rule.port = "25";
                  i.rule.protocol = "tcp";
                  i.rule.uid = "1000";
                  i.rule.lifetime = std::chrono::seconds(5400);
              })},
        {"allow until reboot",
         {"allow", "/opt/tool/", "--until-reboot"},
         make(Command::allow,
              [](Invocation& i) {
                  // The trailing slash is kept, since the path only has to be absolute.
                  i.rule.path = "/opt/tool/";
                  i.rule.untilReboot = true;
              })},
        {"inbound with a range and a pattern",
         {"allow", "--inbound", "--port", "6000:6010", "--from", "192.168.1.*", "--protocol",
          "udp"},
         make(Command::allow,
              [](Invocation& i) {
                  // The range is kept as written because 6000 is below 6010, and the pattern is
                  // stored as text rather than checked as an address.
                  i.rule.direction = Direction::inbound;
                  i.rule.port = "6000:6010";
                  i.rule.from = "192.168.1.*";
                  i.rule.protocol = "udp";
              })},
        {"delete",
         {"delete", "12"},
         make(Command::deleteRule, [](Invocation& i) { i.ruleNumber = 12; })},
        {"watch with notifications",
         {"watch", "--notify"},
         make(Command::watch, [](Invocation& i) { i.notify = true; })},
        {"pending", {"pending"}, make(Command::pending)},
        {"answer",
         {"answer", "7", "block"},
         make(Command::answer,
              [](Invocation& i) {
                  // The field order is id, allow, onlyThisPort, forAnHour, so block gives allow
                  // false with no narrowing.
                  i.promptAnswer = {7, false, false, false};
              })},
        {"answer narrowed, for an hour",
         {"answer", "--for-an-hour", "12", "allow", "--port"},
         make(Command::answer,
              [](Invocation& i) {
                  // Because answer is the command word, --port is a flag here, and flags may come
                  // before or after the two operands.
                  i.promptAnswer = {12, true, true, true};
              })},
        {"program help", {"--help"}, programHelp},
        {"command help skips the operand check",
         {"enable", "--help"},
         make(Command::enable, [](Invocation& i) { i.help = true; })},
    };
    // Prints the case name and any parse error on a mismatch, so a failing case is easy to find.
    for (const auto& testCase : kCases) {
        std::string error;
        EXPECT_EQ(parseCommandLine(testCase.args, &error), testCase.expected)
            << testCase.name << ": " << error;
    }
}

// Each message must match exactly. Where a case breaks several rules, the message shows which
// check runs first: allow --inbound with nothing else reports the missing port, and --answer maybe
// fails while the options are read, before any command is looked at.
TEST(CommandLineTest, InvalidInvocationsSayWhatIsWrong) {
    // Each case pairs arguments with the one message the parse must leave in error.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } kCases[] = {
        {{"start"}, "unknown command 'start'"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"enable"}, "enable needs one direction: inbound or outbound"},
        {{"disable", "both"}, "disable needs one direction: inbound or outbound"},
        {{"enable", "inbound", "outbound"}, "enable needs one direction: inbound or outbound"},
        {{"push"}, "push needs one rules file"},
        {{"status", "now"}, "unexpected argument 'now'"},
        {{"options"},
         "options needs at least one of --dns, --root, --lan, --system, --rapportd, --dynports"},
        {{"options", "--lan", "yes"}, "--lan takes 'on' or 'off', not 'yes'"},
        {{"options", "--root"}, "option '--root' needs a value"},
        {{"status", "--dns", "on"}, "the exemption options only go with the options command"},
        {{"--answer", "maybe"}, "--answer takes 'allow' or 'deny', not 'maybe'"},
        {{"status", "--answer", "allow"}, "--answer only goes with watch, not status"},
        {{"print", "--forget"}, "--forget only goes with clear, not print"},
        {{"--bundle"}, "option '--bundle' needs a value"},
        {{"--bundle="}, "option '--bundle' needs a value"},
        {{"allow"}, "allow needs one program path (or --inbound --port N)"},
        {{"block", "/a", "/b"}, "block needs one program path (or --inbound --port N)"},
        {{"allow", "curl"}, "the program path must be absolute, not 'curl'"},
        {{"allow", "/tmp/\xff"}, "the program path is not valid UTF-8, which rules cannot hold"},
        {{"allow", "/a", "--port", "0"}, "--port takes a port from 1 to 65535, not '0'"},
        {{"allow", "/a", "--port", "65536"}, "--port takes a port from 1 to 65535, not '65536'"},
        {{"allow", "/a", "--port", "+80"}, "--port takes a port from 1 to 65535, not '+80'"},
        {{"allow", "/a", "--port", "1:2"}, "--port takes a port from 1 to 65535, not '1:2'"},
        {{"allow", "--inbound", "--port", "90:80"},
         "--port takes a port from 1 to 65535 or a range LOW:HIGH, not '90:80'"},
        {{"allow", "--inbound", "--port", "80:80"},
         "--port takes a port from 1 to 65535 or a range LOW:HIGH, not '80:80'"},
        {{"allow", "--inbound"}, "allow --inbound needs --port N"},
        {{"allow", "--inbound", "--port", "22", "/usr/sbin/sshd"},
         "inbound rules name a local port, not a program: unexpected argument '/usr/sbin/sshd'"},
        {{"allow", "--inbound", "--port", "22", "--uid", "0"},
         "--uid only goes with outbound rules"},
        {{"allow", "/a", "--from", "lan"},
         "--from only goes with --inbound: outbound rules do not look at the remote address"},
        {{"allow", "--inbound", "--port", "22", "--from", "10.0.0.1 "},
         "--from takes any, lan, an address or a pattern, not '10.0.0.1 '"},
        {{"allow", "/a", "--protocol", "icmp"}, "--protocol takes 'tcp' or 'udp', not 'icmp'"},
        {{"allow", "/a", "--uid", "-1"}, "--uid takes a user id (a number), not '-1'"},
        {{"allow", "/a", "--for", "1h", "--until-reboot"},
         "--for and --until-reboot do not go together"},
        {{"allow", "/a", "--for", "60"},
         "--for takes a duration such as 90s, 10m, 1h, 2d or 1h30m (at most 100 years), not "
         "'60'"},
        {{"allow", "/a", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"status", "--port", "22"}, "--port only goes with allow and block, not status"},
        {{"rules", "--inbound"}, "--inbound only goes with allow and block, not rules"},
        {{"print", "--json"}, "--json only goes with rules, not print"},
        {{"delete"}, "delete needs one rule number, as 'rules' shows it"},
        {{"delete", "0"}, "delete needs one rule number, as 'rules' shows it"},
        {{"delete", "2", "3"}, "delete needs one rule number, as 'rules' shows it"},
        {{"delete", "x"}, "delete needs one rule number, as 'rules' shows it"},
        {{"answer", "7"}, "answer needs a prompt id, as 'pending' shows it, and allow or block"},
        {{"answer", "0", "allow"},
         "answer needs a prompt id, as 'pending' shows it, and allow or block"},
        {{"answer", "7", "deny"},
         "answer needs a prompt id, as 'pending' shows it, and allow or block"},
        {{"answer", "7", "allow", "--port", "443"},
         "answer needs a prompt id, as 'pending' shows it, and allow or block"},
        {{"status", "--notify"}, "--notify only goes with watch, not status"},
        {{"watch", "--notify", "--answer", "deny"},
         "--notify and --answer do not go together: --answer asks nobody"},
        {{"pending", "--port", "1"}, "--port only goes with allow and block, not pending"},
    };
    for (const auto& testCase : kCases) {
        std::string error;
        // Prints the expected message on failure, since the returned optional carries no text.
        EXPECT_FALSE(parseCommandLine(testCase.args, &error)) << testCase.error;
        // Examples of where a message comes from: answer 7 allow --port 443 fails on its operand
        // count because --port takes no value under answer, and pending --port 1 fails in
        // optionsFit because --port took 1 as its value.
        EXPECT_EQ(error, testCase.error);
    }
}

// Each text maps to its total in seconds, or to no value when it is rejected.
TEST(CommandLineTest, DurationsAddUpTheirParts) {
    using std::chrono::seconds;
    const struct {
        const char* text;
        std::optional<seconds> expected;
    } kCases[] = {
        {"90s", seconds(90)},     {"10m", seconds(600)},
        {"1h", seconds(3600)},    {"2d", seconds(172800)},
        {"1h30m", seconds(5400)}, {"1d1h1m1s", seconds(90061)},
        {"0h2s", seconds(2)},     {"36500d", kLongestLifetime},
        {"36501d", std::nullopt}, {"9999999999999999999d", std::nullopt},
        {"0s", std::nullopt},     {"", std::nullopt},
        {"1", std::nullopt},      {"h", std::nullopt},
        {"1w", std::nullopt},     {"1h 30m", std::nullopt},
        {"-1h", std::nullopt},
    };
    // 36500d is 36500 × 86400 = 3153600000 seconds, exactly kLongestLifetime, and 36501d is one
    // day over. The nineteen-digit count fails the nine-digit limit before any sum. 0s sums to
    // zero, 1 lacks a unit, and h, -1h and 1h 30m have no digits where a number must start; 1w has
    // an unknown unit.
    for (const auto& testCase : kCases) {
        EXPECT_EQ(parseDuration(testCase.text), testCase.expected) << "'" << testCase.text << "'";
    }
}

// usageText is reached through parseCommandLine, so these cases also show that --help records the
// command wherever it stands.
TEST(CommandLineTest, HelpTextsBelongToTheirCommand) {
    std::string error;
    const auto helpOf = [&](std::vector<std::string> args) {
        return std::string(usageText(*parseCommandLine(args, &error)));
    };
    // Without a command the program's own text is shown.
    EXPECT_TRUE(helpOf({"--help"}).starts_with("Usage: Varnel [OPTIONS] [COMMAND]\n"));
    EXPECT_TRUE(helpOf({"options", "--help"}).starts_with("Usage: Varnel options "));
    // --help before the command still selects that command's text.
    EXPECT_TRUE(helpOf({"--help", "clear"}).starts_with("Usage: Varnel clear [--forget]\n"));
    // block shares its text with allow.
    EXPECT_TRUE(helpOf({"block", "--help"}).starts_with("Usage: Varnel allow|block PATH"));
    // Checks the body of print's text, not just its first line.
    EXPECT_NE(helpOf({"print", "--help"}).find("journalctl -t VarnelExtension"), std::string::npos);
}

}  // namespace
}  // namespace varnel::app
