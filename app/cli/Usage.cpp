/*
 * Holds every help text as a compile-time string view and picks one for an invocation. usageText
 * returns a command's own text only when the invocation names a command and that command has an
 * entry in kCommandUsages. In every other case, including a named command with no entry, it
 * returns the program-wide text. The texts live in static storage, so the returned views stay
 * valid for the whole run and callers may keep them without copying.
 */
#include "app/cli/CommandLine.h"

#include <array>
#include <string_view>
#include <utility>

// The help texts of Varnel and of each of its commands.

namespace varnel::app {

namespace {

// Shown when no command is named, and as the fallback for any command missing from kCommandUsages.
// Adjacent literals join into one constant, so each line needs its own trailing newline.
// Continuation lines are indented by hand to sit under their description column, so an edit has to
// keep that spacing. The command list here is written by hand and is not checked against the table
// below, so a new command must be added in both places.
constexpr std::string_view kProgramUsage =
    "Usage: Varnel [OPTIONS] [COMMAND]\n"
    "The main application of the Varnel firewall (also installed as varnelctl).\n"
    "\n"
    "Commands:\n"
    "  watch                     run as the agent: push the saved rules and settings to\n"
    "                            VarnelExtension and answer its prompts (the default)\n"
    "  status                    show whether inbound and outbound filtering are on\n"
    "  enable inbound|outbound   turn filtering of one direction on (saved)\n"
    "  disable inbound|outbound  turn filtering of one direction off (saved)\n"
    "  options --NAME on|off...  change exemptions: dns, root, lan, system, rapportd,\n"
    "                            dynports (saved)\n"
    "  push FILE                 check a rules file, make it your rules and send them\n"
    "  rules [--json]            list your rules, numbered\n"
    "  allow|block PATH [--port N] [--protocol tcp|udp] [--uid N] [--for DURATION]\n"
    "                            add an outbound rule for a program (saved and sent)\n"
    "  allow|block --inbound --port N [--from any|lan|PATTERN] [--protocol tcp|udp]\n"
    "                            add an inbound rule for a local port (saved and sent)\n"
    "  delete N                  remove your rule number N (saved and sent)\n"
    "  print                     ask VarnelExtension to write the rules it holds to its\n"
    "                            own log (your rules on this terminal: rules)\n"
    "  clear [--forget]          remove all rules from VarnelExtension\n"
    "  pending                   list the running agent's prompts and its recent decisions\n"
    "  answer ID allow|block [--port] [--for-an-hour]\n"
    "                            answer the running agent's prompt ID\n"
    "\n"
    "Options:\n"
    "  --bundle DIR         VarnelExtension's bundle (default: $VARNEL_EXTENSION_BUNDLE,\n"
    "                       else PREFIX/lib/varnel/VarnelExtension.systemextension)\n"
    "  --answer allow|deny  watch: answer every prompt so instead of asking\n"
    "  --notify             watch: also ask through desktop notifications (the default\n"
    "                       when there is no terminal)\n"
    "  --log-stderr         also write every log entry to standard error\n"
    "  --help               show this help, or a command's help after the command\n"
    "\n"
    "Rules: $XDG_CONFIG_HOME/varnel/rules.json; switches and options: settings.json beside it.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Shared by allow and block, which take the same arguments and differ only in the action they add.
// Keeping one constant means the two table entries cannot drift apart. The text covers both the
// outbound form with a program path and the inbound form with a local port.
constexpr std::string_view kAddUsage =
    "Usage: Varnel allow|block PATH [--port N] [--protocol tcp|udp] [--uid N]\n"
    "                              [--for DURATION | --until-reboot]\n"
    "       Varnel allow|block --inbound --port N|LOW:HIGH [--from any|lan|PATTERN]\n"
    "                              [--protocol tcp|udp] [--for DURATION | --until-reboot]\n"
    "Adds a rule as your first one, so that it decides before your older rules (the same\n"
    "rule already there is replaced), saves it in rules.json and sends your rules to\n"
    "VarnelExtension.\n"
    "  PATH           the program (absolute); also a prefix: /opt/tool/ covers every\n"
    "                 program below it\n"
    "  --port N       outbound: the remote port; inbound: the local port or range\n"
    "  --protocol P   tcp or udp only\n"
    "  --uid N        outbound: only connections of this user id\n"
    "  --from R       inbound: remote hosts: any (default), lan, an address, or a pattern\n"
    "                 with * and ?\n"
    "  --for D        the rule ends after D: 90s, 10m, 1h, 2d, 1h30m\n"
    "  --until-reboot the rule ends at the next boot\n"
    "Time-limited rules are removed by the running agent ('Varnel watch') when they end.\n";

// The count in the type must match the entries: more initializers fail to compile, while fewer
// leave value-initialized pairs at the end. usageText searches the array from the front, so if a
// command appeared twice the first entry would win. A command without an entry is not an error; it
// simply gets the program text.
constexpr std::array<std::pair<Command, std::string_view>, 14> kCommandUsages = {{
    {Command::watch,
     "Usage: Varnel watch [--answer allow|deny | --notify] [--bundle DIR] [--log-stderr]\n"
     "Runs the agent: owns the application's name on the session bus, connects to\n"
     "VarnelExtension, pushes the saved rules, options and switches on every (re)connection\n"
     "and asks about prompts on this terminal (with --notify also as desktop notifications;\n"
     "only there when it has no terminal), or with --answer answers without asking. Each\n"
     "answer is added to the rules file. 'Varnel pending' and 'Varnel answer' reach the\n"
     "prompts from anywhere in the session. Rules that end (--for, --until-reboot, answers\n"
     "for an hour) are removed when their time is up, and the rest pushed.\n"},
    {Command::status,
     "Usage: Varnel status\n"
     "Shows whether VarnelExtension filters inbound and outbound connections.\n"},
    {Command::enable,
     "Usage: Varnel enable inbound|outbound\n"
     "Turns filtering of one direction on, in settings.json and in VarnelExtension.\n"},
    {Command::disable,
     "Usage: Varnel disable inbound|outbound\n"
     "Turns filtering of one direction off, in settings.json and in VarnelExtension.\n"},
    {Command::options,
     "Usage: Varnel options [--dns on|off] [--root on|off] [--lan on|off] [--system on|off]\n"
     "                      [--rapportd on|off] [--dynports on|off]\n"
     "Changes the given exemptions, saves them in settings.json and sends them:\n"
     "  dns       outbound connections to ports 53, 5353, 67 and 68 pass\n"
     "  root      outbound connections of user 0 pass\n"
     "  lan       outbound connections to the local network pass\n"
     "  system    outbound connections of the built-in system daemons pass\n"
     "  rapportd  inbound connections of rapportd pass\n"
     "  dynports  inbound connections to local ports 49152 and above pass\n"},
    {Command::push,
     "Usage: Varnel push FILE\n"
     "Checks FILE as a rules file, makes it your rules file and sends the rules.\n"},
    {Command::print,
     "Usage: Varnel print\n"
     "Asks VarnelExtension to write the rulesets it holds to its own log (read them with:\n"
     "journalctl -t VarnelExtension); nothing is shown here. 'Varnel rules' lists your\n"
     "rules on this terminal.\n"},
    {Command::clear,
     "Usage: Varnel clear [--forget]\n"
     "Removes all rules from VarnelExtension until the agent next connects and pushes your\n"
     "rules file again. With --forget your rules file is emptied too.\n"},
    {Command::rules,
     "Usage: Varnel rules [--json]\n"
     "Lists your rules (rules.json), outbound first, numbered as delete takes them: direction,\n"
     "program or service, ports, remote hosts, protocol, action and when the rule ends.\n"
     "--json writes the same as a JSON list.\n"},
    {Command::allow, kAddUsage},
    {Command::block, kAddUsage},
    {Command::deleteRule,
     "Usage: Varnel delete N\n"
     "Removes rule number N of 'Varnel rules' from rules.json and sends your rules to\n"
     "VarnelExtension.\n"},
    {Command::pending,
     "Usage: Varnel pending\n"
     "Lists the prompts that the running agent of this session waits on (its id, the\n"
     "program, user and connection, when the time to answer ends) and its recent decisions.\n"},
    {Command::answer,
     "Usage: Varnel answer ID allow|block [--port] [--for-an-hour]\n"
     "Answers the running agent's prompt ID as its terminal or notification would: the answer\n"
     "becomes a rule, and settles the connections of the same program waiting behind it.\n"
     "  --port         only the remote port and protocol of the connection (outbound)\n"
     "  --for-an-hour  the rule ends after an hour\n"
     "An answer given after the time to answer still becomes a rule for the next connection.\n"},
}};

}  // namespace

// The lookup runs only when commandNamed is set, so an invocation that names no command gets
// kProgramUsage, whatever value its command field holds. An invocation naming rules, for example,
// finds the rules entry and returns its text.
std::string_view usageText(const Invocation& invocation) {
    if (invocation.commandNamed) {
        // A linear scan over the fixed table; the first entry whose command matches gives the
        // text.
        for (const auto& [command, text] : kCommandUsages) {
            if (command == invocation.command) {
                return text;
            }
        }
    }
    // Also reached when a named command has no entry in the table.
    return kProgramUsage;
}

}  // namespace varnel::app
