/*
 * Tests parseCommandLine and usageText with tables of argument lists. Valid cases compare the
 * whole Invocation through its defaulted equality, so a field set by mistake fails as surely as a
 * missing one. Invalid cases require the exact message of the first check that fails.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace varnel::app {
namespace {

// Builds the expected Invocation of a named command; edit sets the fields the case adds to the
// defaults.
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
    // Left at its defaults, with commandNamed false: no arguments mean the watch agent without a
    // named command.
    Invocation agent;
    Invocation programHelp;
    programHelp.help = true;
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
                  // 'deny' is stored as false, distinct from nullopt, which would mean no --answer
                  // at all.
                  i.answerPolicy = false;
                  i.logStderr = true;
                  // '--bundle=/b' checks the inline form written after the command.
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
                  // The unnamed exemptions stay nullopt, meaning they keep their saved values.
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
        {"program help", {"--help"}, programHelp},
        {"command help skips the operand check",
         {"enable", "--help"},
         make(Command::enable, [](Invocation& i) { i.help = true; })},
    };
    for (const auto& testCase : kCases) {
        std::string error;
        // A failed parse yields nullopt, which differs from every expected Invocation; the error
        // then shows beside the case name.
        EXPECT_EQ(parseCommandLine(testCase.args, &error), testCase.expected)
            << testCase.name << ": " << error;
    }
}

// Each case also fixes which check fires first, such as enable's operand check before any option
// check, or the exemption check before the options-needs-one check.
TEST(CommandLineTest, InvalidInvocationsSayWhatIsWrong) {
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
    };
    for (const auto& testCase : kCases) {
        std::string error;
        // The case's message is streamed on failure, so a parse that unexpectedly succeeds names
        // the case.
        EXPECT_FALSE(parseCommandLine(testCase.args, &error)) << testCase.error;
        EXPECT_EQ(error, testCase.error);
    }
}

TEST(CommandLineTest, HelpTextsBelongToTheirCommand) {
    std::string error;
    const auto helpOf = [&](std::vector<std::string> args) {
        // Dereferences the parse result, so each case here must parse.
        return std::string(usageText(*parseCommandLine(args, &error)));
    };
    EXPECT_TRUE(helpOf({"--help"}).starts_with("Usage: Varnel [OPTIONS] [COMMAND]\n"));
    EXPECT_TRUE(helpOf({"options", "--help"}).starts_with("Usage: Varnel options "));
    // --help before the command word still gives that command's help, since options and operands
    // may come in any order.
    EXPECT_TRUE(helpOf({"--help", "clear"}).starts_with("Usage: Varnel clear [--forget]\n"));
}

}  // namespace
}  // namespace varnel::app
