/*
 * Carries out the one-shot commands that runCommand dispatches. Each handler first reads or writes
 * the rules or settings file, then opens a Session to the extension and sends the change. It
 * prints a result on out or a message on err; a failing file step stops the command before any
 * connection. Session connects without registering, and BoolResult turns the channel's callback
 * replies into a value awaited with a deadline.
 */
#include "app/Commands.h"

#include <chrono>
#include <future>
#include <memory>

#include "app/RulesFile.h"
#include "app/SettingsFile.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

namespace {

// Waits for a completion that the channel runs on one of its threads. A reply lost with its
// connection never comes: after kReplyDeadline the extension counts as unreachable.
class BoolResult {
  public:
    static constexpr std::chrono::seconds kReplyDeadline{10};

    std::function<void(bool)> completion() {
        // The completion holds its own copy of the shared promise, so a reply that arrives after
        // wait() has given up still has a promise to set, even once this object is gone.
        return [promise = promise_](bool value) { promise->set_value(value); };
    }
    std::optional<bool> wait() {
        // Each wait has its own kReplyDeadline; nullopt means no reply came in time.
        if (future_.wait_for(kReplyDeadline) != std::future_status::ready) {
            return std::nullopt;
        }
        return future_.get();
    }

  private:
    std::shared_ptr<std::promise<bool>> promise_ = std::make_shared<std::promise<bool>>();
    std::future<bool> future_ = promise_->get_future();
};

class Session {
  public:
    explicit Session(CommandContext& context) : context_(context) {}

    bool connect() {
        // Not registered: prompts keep going to the agent while a command runs.
        BoolResult connected;
        context_.client.connectToProvider(context_.extensionBundle, connected.completion());
        // A timeout counts like a refusal: both print the unreachable message and give false.
        return connected.wait().value_or(false) || unreachable();
    }

    bool unreachable() {
        context_.err << "Varnel: " << kUnreachable << " (bundle " << context_.extensionBundle
                     << ")\n";
        return false;
    }

  private:
    CommandContext& context_;
};

bool fail(CommandContext& context, const std::string& error) {
    context.err << "Varnel: " << error << "\n";
    return false;
}

const char* onOff(bool value) { return value ? "on" : "off"; }

bool status(CommandContext& context, Session& session) {
    if (!session.connect()) {
        return false;
    }
    BoolResult inbound;
    BoolResult outbound;
    // Both requests go out before either is awaited; since each wait allows kReplyDeadline, a
    // silent extension costs at most twice that.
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

bool updateSettings(CommandContext& context, const std::function<void(Settings&)>& change,
                    Settings* updated) {
    std::string error;
    std::optional<Settings> settings = readSettingsFile(context.files.settingsPath, &error);
    if (!settings) {
        return fail(context, error);
    }
    // change is applied to the settings as read, so values it does not touch keep what the file
    // held.
    change(*settings);
    if (!writeSettingsFile(context.files.settingsPath, *settings, &error)) {
        return fail(context, error);
    }
    *updated = *settings;
    return true;
}

bool setSwitch(const Invocation& invocation, CommandContext& context, Session& session) {
    const bool on = invocation.command == Command::enable;
    const bool inbound = invocation.direction == Direction::inbound;
    Settings settings;
    // The file is updated before connecting, so an unreachable extension still leaves the switch
    // saved, and the agent sends it with the other settings on its next registration.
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
    const auto apply = [&](Settings& s) {
        // value_or keeps each exemption not named on the command line: 'options --dns off' changes
        // only dns, yet all six values are sent.
        s.dns = changes.dns.value_or(s.dns);
        s.root = changes.root.value_or(s.root);
        s.lan = changes.lan.value_or(s.lan);
        s.system = changes.system.value_or(s.system);
        s.rapportd = changes.rapportd.value_or(s.rapportd);
        s.dynports = changes.dynports.value_or(s.dynports);
    };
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

bool push(const Invocation& invocation, CommandContext& context, Session& session) {
    std::string error;
    const std::optional<UserRules> rules =
        readRulesFile(invocation.pushFile, MissingFile::isAnError, &error);
    if (!rules) {
        return fail(context, error);
    }
    // Saved before connecting, so the new rules stay the user's rules even when sending fails.
    if (!writeRulesFile(context.files.rulesPath, *rules, &error)) {
        return fail(context, error);
    }
    if (!session.connect()) {
        return false;
    }
    if (!context.client.sendAllRulesToSysexWithOutbound(rules->outbound, rules->inbound)) {
        return session.unreachable();
    }
    context.out << "Sent " << rules->outbound.size() << " outbound and " << rules->inbound.size()
                << " inbound rules; saved them in " << context.files.rulesPath << ".\n";
    return true;
}

bool print(CommandContext& context, Session& session) {
    if (!session.connect()) {
        return false;
    }
    if (!context.client.printRules()) {
        return session.unreachable();
    }
    context.out << "VarnelExtension wrote its rules to its log. Read them with\n"
                   "  journalctl -t VarnelExtension\n"
                   "or on its standard error when it runs in a terminal.\n";
    return true;
}

bool clear(const Invocation& invocation, CommandContext& context, Session& session) {
    if (invocation.forget) {
        std::string error;
        // The rules file is read first, so a file that cannot be read stops the command instead of
        // being overwritten with empty rules.
        if (!readRulesFile(context.files.rulesPath, MissingFile::readsAsEmpty, &error) ||
            !writeRulesFile(context.files.rulesPath, UserRules{}, &error)) {
            return fail(context, error);
        }
    }
    // Without --forget the file is untouched, so only the extension's copy is cleared.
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

}  // namespace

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
        case Command::watch:
            // Reaching watch here is reported as a usage error, with kExitUsage rather than
            // kExitFailure.
            fail(context, "watch is not a one-shot command");
            return kExitUsage;
    }
    return done ? kExitSuccess : kExitFailure;
}

}  // namespace varnel::app
