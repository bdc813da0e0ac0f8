/*
 * Runs the agent on a scheduler. It checks the rules and settings files, then registers with the
 * extension through the ProviderClient. On each registration it pushes rules, options and
 * switches, then polls the connection and reconnects with doubling delays. Calls from the client
 * (prompts and relayed rules) and client completions are re-posted onto the scheduler, so
 * stopped_, connected_ and failedAttempts_ are only touched there. An unreadable file, or a prompt
 * that cannot be answered, sets stopped_ and reports through onFatal_; after that connect,
 * scheduleRetry and checkConnection do nothing and prompts get an empty reply.
 */
#include "app/Agent.h"

#include <algorithm>

#include "app/RulesFile.h"
#include "app/SettingsFile.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

Agent::Agent(ProviderClient& client, std::string extensionBundle, AgentFiles files,
             PromptAnswerer& answerer, Scheduler& scheduler,
             std::function<void(const std::string&)> onFatal)
    : client_(client),
      extensionBundle_(std::move(extensionBundle)),
      files_(std::move(files)),
      answerer_(answerer),
      scheduler_(scheduler),
      onFatal_(std::move(onFatal)) {}

void Agent::start() {
    // Both files are read once before any connection, so a broken file ends the agent at once
    // instead of feeding a retry loop; the parsed results are dropped here and read again by
    // pushEverything.
    scheduler_.post([this] {
        std::string error;
        if (!readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error) ||
            !readSettingsFile(files_.settingsPath, &error)) {
            stopped_ = true;
            onFatal_(error);
            return;
        }
        connect();
    });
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
    // *this is handed to the client as the party that receives prompts and relayed rules; the
    // completion is posted back to the scheduler wherever the client runs it.
    client_.registerWithProvider(extensionBundle_, *this, [this](bool registered) {
        scheduler_.post([this, registered] { onRegistered(registered); });
    });
}

void Agent::onRegistered(bool registered) {
    if (stopped_) {
        return;
    }
    // pushEverything fails for two reasons. An unreadable file has already set stopped_, so
    // scheduleRetry returns at once; a refused send is retried like a refused registration.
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
    const std::optional<UserRules> rules =
        readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error);
    const std::optional<Settings> settings =
        rules ? readSettingsFile(files_.settingsPath, &error) : std::nullopt;
    if (!rules || !settings) {
        stopped_ = true;
        onFatal_(error);
        return false;
    }
    const bool pushed =
        client_.sendAllRulesToSysexWithOutbound(rules->outbound, rules->inbound) &&
        client_.sendOutboundOptionsToSysExWithDns(settings->dns, settings->root, settings->lan,
                                                  settings->system) &&
        client_.sendInboundOptionsToSysExWithRapportd(settings->rapportd, settings->dynports) &&
        client_.setInboundFirewallStatusWithFilterInbound(settings->filterInbound) &&
        client_.setOutboundFirewallStatusWithFilterOutbound(settings->filterOutbound);
    if (pushed) {
        NSLog("Connected to VarnelExtension; sent " + std::to_string(rules->outbound.size()) +
              " outbound and " + std::to_string(rules->inbound.size()) +
              " inbound rules, the options and the switches");
    }
    return pushed;
}

void Agent::scheduleRetry() {
    if (stopped_) {
        return;
    }
    connected_ = false;
    // The delay is kFirstRetryDelay doubled once per earlier failure and capped at
    // kLongestRetryDelay: after three failures it is eight times kFirstRetryDelay unless that
    // exceeds the cap. The loop stops doubling once the cap is reached, so a long run of failures
    // cannot overflow the count.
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
    // Only whether the request could be sent serves as the liveness test; its completion and the
    // reported status are ignored.
    if (client_.getInboundFirewallStatus([](bool) {})) {
        scheduler_.postAfter(kConnectionCheckInterval, [this] { checkConnection(); });
        return;
    }
    NSLog("Lost the connection to VarnelExtension; reconnecting");
    connected_ = false;
    // With the count reset, a failure of this immediate reconnect is retried after
    // kFirstRetryDelay.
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
    // The rules are read again for every prompt, so changes made meanwhile, such as by push or
    // clear, are kept when the answer is saved.
    std::optional<UserRules> rules =
        readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error);
    if (!rules) {
        // Without the current rules no inbound ruleset can be sent, and the broken file is not
        // ours to overwrite: stop, so that the extension no longer waits on this agent.
        reply(PromptReply{});
        stopped_ = true;
        onFatal_(error);
        return;
    }
    const PromptReply promptReply = promptReplyFor(flow, *answer, rules->inbound);
    NSLog(std::string(answer->allow ? "Allowed " : "Blocked ") +
          (isInboundFlow(flow) ? "inbound" : "outbound") + " connections of " + flow.path);
    // The extension gets its reply before the rules file is written, and a failed write is only
    // logged, so the decision holds even when it cannot be saved.
    reply(promptReply);
    if (promptReply.inboundRules) {
        rules->inbound = *promptReply.inboundRules;
        if (!writeRulesFile(files_.rulesPath, *rules, &error)) {
            NSLog("Cannot save the answer: " + error);
        }
    }
}

void Agent::addRelayedRule(const OutboundRule& rule) {
    std::string error;
    std::optional<UserRules> rules =
        readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error);
    if (!rules) {
        NSLog("Cannot save the rule VarnelExtension added: " + error);
        return;
    }
    // The file is rewritten only when addOutboundRuleOnce reports an addition, so a rule already
    // present causes no write; failures here are logged but do not stop the agent.
    if (addOutboundRuleOnce(*rules, rule) && !writeRulesFile(files_.rulesPath, *rules, &error)) {
        NSLog("Cannot save the rule VarnelExtension added: " + error);
    }
}

}  // namespace varnel::app
