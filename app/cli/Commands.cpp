/*
 * Runs one command-line request and turns its success into an exit status. Commands that change
 * state first save the settings or rules file, then connect to the extension through the
 * ProviderClient and send the new state, so a failed connection still leaves the change saved.
 * Rule edits read, change, write and push while holding the rules file's DirectoryLock. Listing
 * rules reads only the file, and the prompt commands ask the running agent's PromptService, so
 * none of these three contacts the extension. Session is shared by every command of one run and
 * holds the connect step and its one error message.
 */
#include "app/cli/Commands.h"

#include "app/agent/RulesPush.h"
#include "app/cli/RulesTable.h"
#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"
#include "app/files/SettingsFile.h"
#include "app/prompt/PromptText.h"
#include "core/Verdict.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

namespace {

// Wraps the context so each command connects and reports an unreachable extension with the same
// message.
class Session {
  public:
    explicit Session(CommandContext& context) : context_(context) {}

    // Waits for the provider's reply; an empty reply counts as not connected, and either way the
    // unreachable message is printed before false is returned.
    bool connect() {
        // Not registered: prompts keep going to the agent while a command runs.
        BoolReply connected;
        context_.client.connectToProvider(context_.extensionBundle, connected.completion());
        return connected.wait().value_or(false) || unreachable();
    }

    // Always returns false, so a caller can end with `return session.unreachable();` and report
    // and fail in one step.
    bool unreachable() {
        context_.err << "Varnel: " << kUnreachable << " (bundle " << context_.extensionBundle
                     << ")\n";
        return false;
    }

  private:
    CommandContext& context_;
};

// Prints the error with the "Varnel: " prefix and returns false, letting callers write `return
// fail(...)`.
bool fail(CommandContext& context, const std::string& error) {
    context.err << "Varnel: " << error << "\n";
    return false;
}

const char* onOff(bool value) { return value ? "on" : "off"; }

// Both status queries are sent before either reply is awaited. A call that could not be sent, or a
// reply that comes back empty, is reported as unreachable and nothing goes to `out`.
bool status(CommandContext& context, Session& session) {
    if (!session.connect()) {
        return false;
    }
    BoolReply inbound;
    BoolReply outbound;
    if (!context.client.getInboundFirewallStatus(inbound.completion()) ||
        !context.client.getOutboundFirewallStatus(outbound.completion())) {
        return session.unreachable();
    }
    const std::optional<bool> inboundOn = inbound.wait();
    const std::optional<bool> outboundOn = outbound.wait();
    if (!inboundOn || !outboundOn) {
        return session.unreachable();
    }
    context.out << "inbound filtering:  " << onOff(*inboundOn) << "\n"
                << "outbound filtering: " << onOff(*outboundOn) << "\n";
    return true;
}

// Reads, changes and writes the settings file. If reading fails, `change` never runs and the file
// is not rewritten, so a broken file stays as it was. `updated` is set only after the write
// succeeds.
bool updateSettings(CommandContext& context, const std::function<void(Settings&)>& change,
                    Settings* updated) {
    std::string error;
    std::optional<Settings> settings = readSettingsFile(context.files.settingsPath, &error);
    if (!settings) {
        return fail(context, error);
    }
    change(*settings);
    if (!writeSettingsFile(context.files.settingsPath, *settings, &error)) {
        return fail(context, error);
    }
    *updated = *settings;
    return true;
}

// The switch is saved before connecting, so an unreachable extension still leaves the new setting
// in the file for later sends.
bool setSwitch(const Invocation& invocation, CommandContext& context, Session& session) {
    const bool on = invocation.command == Command::enable;
    const bool inbound = invocation.direction == Direction::inbound;
    Settings settings;
    if (!updateSettings(
            context, [&](Settings& s) { (inbound ? s.filterInbound : s.filterOutbound) = on; },
            &settings)) {
        return false;
    }
    if (!session.connect()) {
        return false;
    }
    const bool sent = inbound ? context.client.setInboundFirewallStatusWithFilterInbound(on)
                              : context.client.setOutboundFirewallStatusWithFilterOutbound(on);
    if (!sent) {
        return session.unreachable();
    }
    context.out << (inbound ? "Inbound" : "Outbound") << " filtering is " << onOff(on) << ".\n";
    return true;
}

bool setOptions(const Invocation& invocation, CommandContext& context, Session& session) {
    const OptionChanges& changes = invocation.optionChanges;
    Settings settings;
    // Options the user did not name keep their saved values. For example, "--root off --rapportd
    // off" leaves dns, lan, system and dynports as they were.
    const auto apply = [&](Settings& s) {
        s.dns = changes.dns.value_or(s.dns);
        s.root = changes.root.value_or(s.root);
        s.lan = changes.lan.value_or(s.lan);
        s.system = changes.system.value_or(s.system);
        s.rapportd = changes.rapportd.value_or(s.rapportd);
        s.dynports = changes.dynports.value_or(s.dynports);
    };
    // The `||` short-circuits, so nothing is sent when saving failed.
    if (!updateSettings(context, apply, &settings) || !session.connect()) {
        return false;
    }
    if (!context.client.sendOutboundOptionsToSysExWithDns(settings.dns, settings.root, settings.lan,
                                                          settings.system) ||
        !context.client.sendInboundOptionsToSysExWithRapportd(settings.rapportd,
                                                              settings.dynports)) {
        return session.unreachable();
    }
    context.out << "dns " << onOff(settings.dns) << ", root " << onOff(settings.root) << ", lan "
                << onOff(settings.lan) << ", system " << onOff(settings.system) << ", rapportd "
                << onOff(settings.rapportd) << ", dynports " << onOff(settings.dynports) << "\n";
    return true;
}

// The pushed file must exist (isAnError) and parse before the lock is taken, so a bad or missing
// file leaves the saved rules untouched.
bool push(const Invocation& invocation, CommandContext& context, Session& session) {
    std::string error;
    const std::optional<UserRules> rules =
        readRulesFile(invocation.pushFile, MissingFile::isAnError, &error);
    if (!rules) {
        return fail(context, error);
    }
    const DirectoryLock lock(context.files.rulesPath);
    if (!lock.held(&error) || !writeRulesFile(context.files.rulesPath, *rules, &error)) {
        return fail(context, error);
    }
    if (!session.connect()) {
        return false;
    }
    if (!pushRules(context.client, *rules, context.clock)) {
        return session.unreachable();
    }
    // The counts come from rulesForExtension at the same clock, so rules that are dropped there
    // are not counted. A file with 2 outbound and 1 inbound rules can report "1 outbound and 0
    // inbound" when the others are expired or tied to another boot.
    const UserRules sent = rulesForExtension(*rules, context.clock);
    context.out << "Sent " << sent.outbound.size() << " outbound and " << sent.inbound.size()
                << " inbound rules; saved them in " << context.files.rulesPath << ".\n";
    return true;
}

bool listRules(const Invocation& invocation, CommandContext& context) {
    std::string error;
    const std::optional<UserRules> rules =
        readRulesFile(context.files.rulesPath, MissingFile::readsAsEmpty, &error);
    if (!rules) {
        return fail(context, error);
    }
    // The time and boot id are taken once, so every row is judged against the same moment.
    const WallClock::time_point now = context.clock.now();
    const std::string bootId = context.clock.bootId();
    context.out << (invocation.json ? renderRulesJson(*rules, now, bootId)
                                    : renderRulesTable(ruleRows(*rules, now, bootId)));
    return true;
}

// Reads the rules file, changes it, saves it and sends the result, all under the rules file's
// lock. `change` returns false, with `error` set, to leave the file as it is; `report` (which
// `change` may fill) is printed once the file is saved.
bool changeRules(CommandContext& context, Session& session,
                 const std::function<bool(UserRules&, std::string*)>& change,
                 const std::string& report) {
    std::string error;
    // The lock lives until the function returns, so the read, change, write and push all happen
    // while it is held.
    const DirectoryLock lock(context.files.rulesPath);
    if (!lock.held(&error)) {
        return fail(context, error);
    }
    std::optional<UserRules> rules =
        readRulesFile(context.files.rulesPath, MissingFile::readsAsEmpty, &error);
    if (!rules || !change(*rules, &error) ||
        !writeRulesFile(context.files.rulesPath, *rules, &error)) {
        return fail(context, error);
    }
    // `report` refers to the caller's string, which `change` has filled by now. It is printed
    // before connecting, so the saved change is reported even when sending then fails.
    context.out << report;
    if (!session.connect()) {
        return false;
    }
    return pushRules(context.client, *rules, context.clock) || session.unreachable();
}

// A lifetime wins over untilReboot. The current time is floored to whole seconds before the
// lifetime is added, so 12:00:00.7 plus 1h30m gives 13:30:00. With neither set it returns nullopt
// and leaves `error` empty, so callers tell "no expiry" from failure by checking `error`.
std::optional<Expiry> requestedExpiry(const RuleRequest& request, const RuleClock& clock,
                                      std::string* error) {
    if (request.lifetime) {
        const auto at = std::chrono::floor<std::chrono::seconds>(clock.now()) + *request.lifetime;
        return Expiry{at, std::nullopt};
    }
    if (request.untilReboot) {
        std::string bootId = clock.bootId();
        // An empty boot id cannot tie a rule to this boot, so the request fails instead of saving
        // an expiry that could never match.
        if (bootId.empty()) {
            *error = "cannot read the boot id (/proc/sys/kernel/random/boot_id)";
            return std::nullopt;
        }
        return Expiry{std::nullopt, std::move(bootId)};
    }
    return std::nullopt;
}

bool addRule(const Invocation& invocation, CommandContext& context, Session& session) {
    const RuleRequest& request = invocation.rule;
    const bool allow = invocation.command == Command::allow;
    std::string error;
    const std::optional<Expiry> expiry = requestedExpiry(request, context.clock, &error);
    // `error` is checked instead of the optional, because no expiry is also returned as nullopt.
    if (!error.empty()) {
        return fail(context, error);
    }
    std::string report;
    const auto add = [&](UserRules& rules, std::string*) {
        if (request.direction == Direction::outbound) {
            // Outbound keys given as options are added only when present, so an absent port means
            // any port.
            OutboundRule rule{{"path", request.path},
                              {"action", allow ? std::string(kPassText) : "BLOCK"}};
            const auto put = [&](const char* key, const std::optional<std::string>& value) {
                if (value) {
                    rule[key] = *value;
                }
            };
            put("remotePort", request.port);
            put("socketProtocol", request.protocol);
            put("uid", request.uid);
            setExpiry(rule, expiry);
            putRuleFirst(rules, rule);
        } else {
            // An inbound rule without --from gets remoteAddress "any". A block gets no action key
            // at all, and only an allow writes the pass text.
            InboundRuleDictionary rule{{"remoteAddress", {request.from.value_or("any")}},
                                       {"localPorts", {request.port.value_or("")}}};
            if (request.protocol) {
                rule["socketProtocols"] = {*request.protocol};
            }
            if (allow) {
                rule["action"] = {std::string(kPassText)};
            }
            setExpiry(rule, expiry);
            putRuleFirst(rules, rule);
        }
        // putRuleFirst puts the new rule at the head of its own list, and rows number outbound
        // rules before inbound ones. The new rule is therefore row 0 for outbound, or row
        // outbound.size() for inbound: with 2 outbound rules, a new inbound rule is "rule 3".
        const size_t number = request.direction == Direction::outbound ? 0 : rules.outbound.size();
        const RuleRow row = ruleRows(rules, context.clock.now(), context.clock.bootId())[number];
        report = "Added rule " + std::to_string(row.number) + ": " + describeRow(row) + ".\n";
        return true;
    };
    return changeRules(context, session, add, report);
}

bool deleteRule(const Invocation& invocation, CommandContext& context, Session& session) {
    // Rule numbers are 1-based and run across outbound rules first, then inbound rules.
    const size_t number = invocation.ruleNumber;
    std::string report;
    const auto remove = [&](UserRules& rules, std::string* error) {
        // Rows are taken before erasing, so the report describes the rule that was removed.
        const std::vector<RuleRow> rows =
            ruleRows(rules, context.clock.now(), context.clock.bootId());
        if (number > rows.size()) {
            *error = "there is no rule " + std::to_string(number) + " (you have " +
                     std::to_string(rows.size()) + "; see 'Varnel rules')";
            return false;
        }
        // With 2 outbound and 1 inbound rules, number 3 is above 2 and erases inbound index 3 - 1
        // - 2 = 0.
        if (number <= rules.outbound.size()) {
            rules.outbound.erase(rules.outbound.begin() + static_cast<ptrdiff_t>(number - 1));
        } else {
            rules.inbound.erase(rules.inbound.begin() +
                                static_cast<ptrdiff_t>(number - 1 - rules.outbound.size()));
        }
        report =
            "Deleted rule " + std::to_string(number) + ": " + describeRow(rows[number - 1]) + ".\n";
        return true;
    };
    return changeRules(context, session, remove, report);
}

bool print(CommandContext& context, Session& session) {
    if (!session.connect()) {
        return false;
    }
    if (!context.client.printRules()) {
        return session.unreachable();
    }
    // The extension prints its rules to its own log, so only a pointer to that log is shown here.
    context.out << "VarnelExtension wrote its rules to its log. Read them with\n"
                   "  journalctl -t VarnelExtension\n"
                   "or on its standard error when it runs in a terminal.\n";
    return true;
}

bool clear(const Invocation& invocation, CommandContext& context, Session& session) {
    // With --forget, the current file is read first so a broken file makes the command fail
    // without being overwritten and before the extension is contacted. Without --forget, the file
    // is not touched at all.
    if (invocation.forget) {
        std::string error;
        const DirectoryLock lock(context.files.rulesPath);
        if (!lock.held(&error) ||
            !readRulesFile(context.files.rulesPath, MissingFile::readsAsEmpty, &error) ||
            !writeRulesFile(context.files.rulesPath, UserRules{}, &error)) {
            return fail(context, error);
        }
    }
    if (!session.connect()) {
        return false;
    }
    if (!context.client.removeAllRules()) {
        return session.unreachable();
    }
    context.out << "VarnelExtension holds no rules now. "
                << (invocation.forget ? "Your rules file is empty too.\n"
                                      : "Your rules file is kept; 'Varnel watch' sends it again "
                                        "when it next connects.\n");
    return true;
}

constexpr char kNoAgent[] =
    "no Varnel agent runs in this session (nothing owns its name on the session bus); start "
    "it with 'Varnel watch'";

// Every flow field passes through printable before it is shown. The local port is added only for
// inbound flows, and the protocol comes last when it is known.
std::string flowLine(const FlowDescriptor& flow) {
    std::string text = printable(flow.path) + " (user " + printable(flow.uid) + ") " +
                       (isInboundFlow(flow) ? "inbound from " : "outbound to ") +
                       printable(flow.remoteAddress);
    if (flow.remotePort) {
        text += " port " + printable(*flow.remotePort);
    }
    if (isInboundFlow(flow) && flow.localPort) {
        text += " to local port " + printable(*flow.localPort);
    }
    return flow.socketProtocol ? text + " " + printable(*flow.socketProtocol) : text;
}

bool listPending(CommandContext& context) {
    const std::optional<std::vector<PromptView>> pending = context.prompts.pendingPrompts();
    const std::optional<std::vector<Decision>> decisions = context.prompts.recentDecisions();
    // Both queries must answer; if either does not, no agent is taken to be running and nothing is
    // printed.
    if (!pending || !decisions) {
        return fail(context, kNoAgent);
    }
    if (pending->empty()) {
        context.out << "No prompts are waiting.\n";
    }
    for (const PromptView& view : *pending) {
        context.out << view.id << "  " << flowLine(view.flow);
        if (view.moreWaiting > 0) {
            context.out << "; " << printable(waitingText(view));
        }
        // A late prompt has no deadline left to show, so it says the connection was let through
        // once and that an answer still makes a rule.
        context.out << (view.late ? "; time is up (let through once), an answer makes a rule"
                                  : "; answer by " + formatLocalClock(view.deadline))
                    << "\n";
    }
    if (!decisions->empty()) {
        context.out << "Recent decisions:\n";
    }
    for (const Decision& decision : *decisions) {
        context.out << formatLocalClock(decision.at) << "  "
                    << (decision.answer.allow ? "allowed " : "blocked ") << flowLine(decision.flow)
                    << (decision.answer.onlyThisPort ? ", this port only" : "")
                    << (decision.answer.forAnHour ? ", for an hour" : "")
                    << (decision.late ? ", after the time to answer" : "") << "\n";
    }
    return true;
}

bool answerPrompt(const Invocation& invocation, CommandContext& context) {
    const PromptAnswerRequest& request = invocation.promptAnswer;
    const AnswerOutcome outcome = context.prompts.answerPrompt(
        request.id, Answer{request.allow, request.onlyThisPort, request.forAnHour});
    if (outcome.status != AnswerOutcome::Status::settled) {
        // The agent's own message, such as an unknown id, is used when there is one; an empty
        // message means no agent answered.
        return fail(context, outcome.message.empty() ? kNoAgent : outcome.message);
    }
    context.out << outcome.message << "\n";
    return true;
}

}  // namespace

// Each run gets a fresh Session. Every branch maps true or false to success or failure, except
// watch, which is refused with the usage exit status before anything runs.
int runCommand(const Invocation& invocation, CommandContext& context) {
    Session session(context);
    bool done = false;
    switch (invocation.command) {
        case Command::status:
            done = status(context, session);
            break;
        case Command::enable:
        case Command::disable:
            done = setSwitch(invocation, context, session);
            break;
        case Command::options:
            done = setOptions(invocation, context, session);
            break;
        case Command::push:
            done = push(invocation, context, session);
            break;
        case Command::print:
            done = print(context, session);
            break;
        case Command::clear:
            done = clear(invocation, context, session);
            break;
        case Command::rules:
            done = listRules(invocation, context);
            break;
        case Command::allow:
        case Command::block:
            done = addRule(invocation, context, session);
            break;
        case Command::deleteRule:
            done = deleteRule(invocation, context, session);
            break;
        case Command::pending:
            done = listPending(context);
            break;
        case Command::answer:
            done = answerPrompt(invocation, context);
            break;
        case Command::watch:
            fail(context, "watch is not a one-shot command");
            return kExitUsage;
    }
    return done ? kExitSuccess : kExitFailure;
}

}  // namespace varnel::app
