#include "app/agent/Agent.h"

#include <algorithm>

#include "app/agent/RulesPush.h"
#include "app/files/SettingsFile.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

Agent::Agent(ProviderClient& client, std::string extensionBundle, AgentFiles files,
             PromptAnswerer& answerer, Scheduler& scheduler, const RuleClock& clock,
             std::function<void(const std::string&)> onFatal)
    : client_(client),
      extensionBundle_(std::move(extensionBundle)),
      files_(std::move(files)),
      answerer_(answerer),
      scheduler_(scheduler),
      clock_(clock),
      onFatal_(std::move(onFatal)) {}

void Agent::start() {
    scheduler_.post([this] {
        std::string error;
        if (!readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error) ||
            !readSettingsFile(files_.settingsPath, &error)) {
            stopped_ = true;
            onFatal_(error);
            return;
        }
        expireRules();
        connect();
    });
}

void Agent::rulesFileChanged() {
    scheduler_.post([this] { expireRules(); });
}

void Agent::sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) {
    scheduler_.post([this, rule] { addRelayedRule(rule); });
}

void Agent::askUserWithPath(const FlowDescriptor& flow,
                            std::function<void(const PromptReply&)> reply) {
    scheduler_.post([this, flow, reply = std::move(reply)] { answerPrompt(flow, reply); });
}

void Agent::connect() {
    if (stopped_) {
        return;
    }
    client_.registerWithProvider(extensionBundle_, *this, [this](bool registered) {
        scheduler_.post([this, registered] { onRegistered(registered); });
    });
}

void Agent::onRegistered(bool registered) {
    if (stopped_) {
        return;
    }
    if (!registered || !pushEverything()) {
        scheduleRetry();
        return;
    }
    connected_ = true;
    failedAttempts_ = 0;
    scheduler_.postAfter(kConnectionCheckInterval, [this] { checkConnection(); });
}

// Rules and options go first, the switches last: filtering starts only once the extension
// holds everything it filters with.
bool Agent::pushEverything() {
    std::string error;
    std::optional<UserRules> rules;
    std::optional<Settings> settings;
    bool rulesPushed = false;
    {
        const DirectoryLock lock(files_.rulesPath);
        rules = lock.held(&error)
                    ? readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error)
                    : std::nullopt;
        settings = rules ? readSettingsFile(files_.settingsPath, &error) : std::nullopt;
        if (!rules || !settings) {
            stopped_ = true;
            onFatal_(error);
            return false;
        }
        rulesPushed = pushRules(client_, *rules, clock_);
    }
    const UserRules sent = rulesForExtension(*rules, clock_);
    const bool pushed =
        rulesPushed &&
        client_.sendOutboundOptionsToSysExWithDns(settings->dns, settings->root, settings->lan,
                                                  settings->system) &&
        client_.sendInboundOptionsToSysExWithRapportd(settings->rapportd, settings->dynports) &&
        client_.setInboundFirewallStatusWithFilterInbound(settings->filterInbound) &&
        client_.setOutboundFirewallStatusWithFilterOutbound(settings->filterOutbound);
    if (pushed) {
        NSLog("Connected to VarnelExtension; sent " + std::to_string(sent.outbound.size()) +
              " outbound and " + std::to_string(sent.inbound.size()) +
              " inbound rules, the options and the switches");
    }
    return pushed;
}

void Agent::scheduleRetry() {
    if (stopped_) {
        return;
    }
    connected_ = false;
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (int i = 0; i < failedAttempts_ && delay < kLongestRetryDelay; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, kLongestRetryDelay);
    ++failedAttempts_;
    NSLog("VarnelExtension is not running or refused the connection; trying again in " +
          std::to_string(delay.count() / 1000) + " s");
    scheduler_.postAfter(delay, [this] { connect(); });
}

void Agent::checkConnection() {
    if (stopped_ || !connected_) {
        return;
    }
    if (client_.getInboundFirewallStatus([](bool) {})) {
        scheduler_.postAfter(kConnectionCheckInterval, [this] { checkConnection(); });
        return;
    }
    NSLog("Lost the connection to VarnelExtension; reconnecting");
    connected_ = false;
    failedAttempts_ = 0;
    connect();
}

void Agent::answerPrompt(const FlowDescriptor& flow,
                         const std::function<void(const PromptReply&)>& reply) {
    if (stopped_) {
        reply(PromptReply{});
        return;
    }
    const std::optional<Answer> answer = answerer_.answer(flow);
    if (!answer) {
        reply(PromptReply{});
        stopped_ = true;
        onFatal_(
            "The terminal closed, so prompts cannot be answered any more; use "
            "'Varnel watch --answer allow|deny' to answer without a terminal");
        return;
    }
    std::string error;
    const DirectoryLock lock(files_.rulesPath);
    std::optional<UserRules> rules =
        lock.held(&error) ? readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error)
                          : std::nullopt;
    if (!rules) {
        // Without the current rules no inbound ruleset can be sent, and the broken file is not
        // ours to overwrite: stop, so that the extension no longer waits on this agent.
        reply(PromptReply{});
        stopped_ = true;
        onFatal_(error);
        return;
    }
    PromptReply promptReply =
        promptReplyFor(flow, *answer, rulesForExtension(*rules, clock_).inbound);
    NSLog(std::string(answer->allow ? "Allowed " : "Blocked ") +
          (isInboundFlow(flow) ? "inbound" : "outbound") + " connections of " + flow.path +
          (answer->forAnHour ? " for an hour" : ""));
    std::optional<Expiry> expiry;
    if (answer->forAnHour) {
        expiry = Expiry{std::chrono::floor<std::chrono::seconds>(clock_.now()) + kAnswerLifetime,
                        std::nullopt};
    }
    bool changed = false;
    if (isInboundFlow(flow)) {
        // The saved rule carries its expiry; the extension gets the saved list without them.
        InboundRuleDictionary rule = inboundRuleFor(flow, *answer);
        std::erase_if(rules->inbound, [&](const auto& other) { return sameRule(other, rule); });
        setExpiry(rule, expiry);
        rules->inbound.push_back(std::move(rule));
        promptReply.inboundRules = rulesForExtension(*rules, clock_).inbound;
        changed = true;
    } else if (expiry && promptReply.outboundRule) {
        // Saved now with its expiry: the rule the extension relays back then finds it there.
        OutboundRule rule = *promptReply.outboundRule;
        std::erase_if(rules->outbound, [&](const auto& other) { return sameRule(other, rule); });
        setExpiry(rule, expiry);
        rules->outbound.push_back(std::move(rule));
        changed = true;
    }
    reply(promptReply);
    if (changed) {
        if (!writeRulesFile(files_.rulesPath, *rules, &error)) {
            NSLog("Cannot save the answer: " + error);
        }
        armExpiryTimer(*rules);
    }
}

void Agent::addRelayedRule(const OutboundRule& rule) {
    std::string error;
    const DirectoryLock lock(files_.rulesPath);
    std::optional<UserRules> rules =
        lock.held(&error) ? readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error)
                          : std::nullopt;
    if (!rules) {
        NSLog("Cannot save the rule VarnelExtension added: " + error);
        return;
    }
    if (addOutboundRuleOnce(*rules, rule) && !writeRulesFile(files_.rulesPath, *rules, &error)) {
        NSLog("Cannot save the rule VarnelExtension added: " + error);
    }
}

// Removes the rules whose time is up, saves and pushes the rest, and waits for the next expiry.
void Agent::expireRules() {
    if (stopped_) {
        return;
    }
    std::string error;
    const DirectoryLock lock(files_.rulesPath);
    std::optional<UserRules> rules =
        lock.held(&error) ? readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error)
                          : std::nullopt;
    if (!rules) {
        // Perhaps half edited: the next change of the file brings the agent back here.
        NSLog("Cannot look for expired rules: " + error);
        return;
    }
    const size_t removed = removeExpiredRules(*rules, clock_);
    if (removed > 0) {
        if (!writeRulesFile(files_.rulesPath, *rules, &error)) {
            NSLog("Cannot remove expired rules: " + error);
        } else {
            NSLog("Removed " + std::to_string(removed) + " expired rules");
        }
        // Pushed whether saved or not: the time of those rules is up either way. A failed push
        // is noticed by the connection check, and the reconnection pushes again.
        if (connected_ && !pushRules(client_, *rules, clock_)) {
            NSLog(
                "Cannot send the rules without the expired ones; VarnelExtension gets them "
                "when the agent reconnects");
        }
    }
    armExpiryTimer(*rules);
}

void Agent::armExpiryTimer(const UserRules& rules) {
    const uint64_t generation = ++expiryTimerGeneration_;
    const std::optional<WallClock::time_point> next = nextExpiry(rules);
    if (!next) {
        return;
    }
    const auto delay = std::max(std::chrono::milliseconds(0),
                                std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.now()));
    scheduler_.postAfter(delay, [this, generation] {
        if (generation == expiryTimerGeneration_) {
            expireRules();
        }
    });
}

}  // namespace varnel::app
