/*
 * Runs the agent between the network extension, the user's rules and settings files, and whoever
 * answers prompts. Each public entry point shown posts its work onto the scheduler, so the stop
 * and connection flags, the open prompt groups, the recent decisions and the timer generations
 * change inside scheduled work. start checks both files, drops expired rules and connects. A
 * successful registration pushes rules, options and switches; failures retry with a growing delay,
 * and a lost connection reconnects at once. Prompts are either answered at once by a policy or
 * grouped and shown to a presenter, and each answer becomes a rule saved under the directory lock;
 * hour-long ones are removed later by an expiry timer. AgentPromptService runs queries and answers
 * on that scheduler for callers on other threads, waiting a bounded time.
 */
#include "app/agent/Agent.h"

#include <algorithm>
#include <future>

#include "app/agent/RulesPush.h"
#include "app/files/SettingsFile.h"
#include "app/prompt/PromptText.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

namespace {

// The rules file as it stands under the directory's lock, which the caller keeps while it
// works on them; a missing file reads as no rules.
std::optional<UserRules> readLockedRules(const DirectoryLock& lock, const std::string& path,
                                         std::string* error) {
    // Absent when the lock is not held; otherwise a missing rules file reads as empty rules.
    return lock.held(error) ? readRulesFile(path, MissingFile::readsAsEmpty, error) : std::nullopt;
}

}  // namespace

Agent::Agent(ProviderClient& client, std::string extensionBundle, AgentFiles files,
             AgentPrompts prompts, Scheduler& scheduler, const RuleClock& clock,
             std::function<void(const std::string&)> onFatal)
    : client_(client),
      extensionBundle_(std::move(extensionBundle)),
      files_(std::move(files)),
      prompts_(prompts),
      scheduler_(scheduler),
      clock_(clock),
      onFatal_(std::move(onFatal)) {}

// Both files must read before anything else, and a broken one stops the agent for good with the
// reader's message; expired rules are removed first, which also arms the expiry timer, and then
// the first connection is tried.
void Agent::start() {
    scheduler_.post([this] {
        std::string error;
        if (!readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error) ||
            !readSettingsFile(files_.settingsPath, &error)) {
            stop(error);
            return;
        }
        expireRules();
        connect();
    });
}

// expireRules rereads the changed file, removes what has expired and re-arms the timer for the
// file's new content.
void Agent::rulesFileChanged() {
    scheduler_.post([this] { expireRules(); });
}

// Only outcomes other than settled are logged here; answerPrompt logs a settled answer itself.
void Agent::answerFromPresenter(uint64_t id, const Answer& answer) {
    scheduler_.post([this, id, answer] {
        const AnswerOutcome outcome = answerPrompt(id, answer);
        if (outcome.status != AnswerOutcome::Status::settled) {
            NSLog(outcome.message);
        }
    });
}

// Without a terminal no presenter answer can come, so the agent stops; stop also releases the
// prompts still waiting.
void Agent::inputEnded() {
    scheduler_.post([this] {
        stop(
            "The terminal closed, so prompts cannot be answered any more; use "
            "'Varnel watch --answer allow|deny' to answer without a terminal");
    });
}

// The rule comes from the extension; it is written to the rules file unless an equal rule is
// already there.
void Agent::sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) {
    scheduler_.post([this, rule] { addRelayedRule(rule); });
}

void Agent::askUserWithPath(const FlowDescriptor& flow,
                            std::function<void(const PromptReply&)> reply) {
    scheduler_.post([this, flow, reply = std::move(reply)] { receivePrompt(flow, reply); });
}

void Agent::connect() {
    if (stopped_) {
        return;
    }
    // Each attempt takes a new generation. A loss reported for an older connection carries its old
    // number and is dropped, so it cannot restart a connection that has already been replaced.
    const uint64_t generation = ++connectionGeneration_;
    client_.registerWithProvider(
        extensionBundle_, *this,
        [this](bool registered) {
            scheduler_.post([this, registered] { onRegistered(registered); });
        },
        [this, generation] {
            scheduler_.post([this, generation] {
                if (generation == connectionGeneration_) {
                    onConnectionLost();
                }
            });
        });
}

void Agent::onRegistered(bool registered) {
    if (stopped_) {
        return;
    }
    // A refused registration or a failed push retries later; if pushEverything stopped the agent,
    // scheduleRetry returns at once. Success resets the failure count, so the next retry starts
    // from the first delay.
    if (!registered || !pushEverything()) {
        scheduleRetry();
        return;
    }
    connected_ = true;
    failedAttempts_ = 0;
}

void Agent::onConnectionLost() {
    // Losses while not connected are ignored, since scheduleRetry has already cleared connected_
    // and queued a retry. A real loss reconnects at once, with the delay sequence started over.
    if (stopped_ || !connected_) {
        return;
    }
    NSLog("Lost the connection to VarnelExtension; reconnecting");
    connected_ = false;
    failedAttempts_ = 0;
    connect();
}

// Rules and options go first, the switches last: filtering starts only once the extension
// holds everything it filters with.
bool Agent::pushEverything() {
    // The lock is held only while the files are read and the rules pushed; options and switches go
    // out after it is released. Either file failing to read stops the agent. The && chain ends at
    // the first send that fails, so the switches are never turned on after an earlier send failed.
    std::string error;
    std::optional<UserRules> rules;
    std::optional<Settings> settings;
    bool rulesPushed = false;
    {
        const DirectoryLock lock(files_.rulesPath);
        rules = readLockedRules(lock, files_.rulesPath, &error);
        settings = rules ? readSettingsFile(files_.settingsPath, &error) : std::nullopt;
        if (!rules || !settings) {
            stop(error);
            return false;
        }
        rulesPushed = pushRules(client_, *rules, clock_);
    }
    // The rules in the form the extension receives them, used here only for the counts in the log
    // line.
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
    // The first delay is doubled once per earlier failure and capped at kLongestRetryDelay. After
    // three failures the wait is eight times kFirstRetryDelay, unless the cap is lower. Doubling
    // stops at the cap, so many failures cannot overflow the delay, and the log shows whole
    // seconds rounded down.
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

namespace {

// Prompts fall into one group when path, user ID and direction all match.
bool sameGroup(const FlowDescriptor& a, const FlowDescriptor& b) {
    return a.path == b.path && a.uid == b.uid && isInboundFlow(a) == isInboundFlow(b);
}

// Whether the rule an answer makes about `shown` also decides `other` of the same group.
bool settledTogether(const FlowDescriptor& shown, const FlowDescriptor& other,
                     const Answer& answer) {
    // An inbound answer covers only members with the same local port and protocol. An outbound
    // answer covers the whole group unless narrowed to this port, and then only members with the
    // same remote port and protocol.
    if (isInboundFlow(shown)) {
        return shown.localPort == other.localPort && shown.socketProtocol == other.socketProtocol;
    }
    return !answer.onlyThisPort ||
           (shown.remotePort == other.remotePort && shown.socketProtocol == other.socketProtocol);
}

std::string directionWord(const FlowDescriptor& flow) {
    return isInboundFlow(flow) ? "inbound" : "outbound";
}

}  // namespace

void Agent::receivePrompt(const FlowDescriptor& flow,
                          const std::function<void(const PromptReply&)>& reply) {
    // When the agent is stopped, or has neither a policy nor a presenter, the flow gets an empty
    // reply at once; a policy takes precedence over the presenter.
    if (stopped_ || (prompts_.policy == nullptr && prompts_.presenter == nullptr)) {
        reply(PromptReply{});
        return;
    }
    if (prompts_.policy != nullptr) {
        answerWithPolicy(flow, reply);
        return;
    }
    // A group's id is the id of the prompt that opened it, and later prompts of the same group
    // join it before the presenter is shown the updated view. Each prompt's deadline is the time
    // limit from now, and a timer for its id is posted with the same limit.
    const uint64_t id = nextPromptId_++;
    OpenPrompt prompt{id, flow, reply, clock_.now() + prompts_.timeLimit};
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const PromptGroup& other) {
        return sameGroup(other.members.front().flow, flow);
    });
    if (group == groups_.end()) {
        groups_.push_back(PromptGroup{id, {std::move(prompt)}});
        group = std::prev(groups_.end());
    } else {
        group->members.push_back(std::move(prompt));
    }
    prompts_.presenter->show(viewOf(*group));
    scheduler_.postAfter(prompts_.timeLimit, [this, id] { deadlinePassed(id); });
}

void Agent::answerWithPolicy(const FlowDescriptor& flow,
                             const std::function<void(const PromptReply&)>& reply) {
    // The policy may give no answer, which gets an empty reply. The rule is saved without a push
    // because the reply carries it to the extension; for an inbound flow the reply also carries
    // the whole inbound ruleset.
    const std::optional<Answer> answer = prompts_.policy->answer(flow);
    std::optional<std::vector<InboundRuleDictionary>> inbound;
    if (!answer || !saveAnswer(flow, *answer, false, &inbound)) {
        reply(PromptReply{});
        return;
    }
    PromptReply promptReply =
        promptReplyFor(flow, *answer, inbound.value_or(std::vector<InboundRuleDictionary>{}));
    if (inbound) {
        promptReply.inboundRules = *inbound;
    }
    NSLog(std::string(answer->allow ? "Allowed " : "Blocked ") + directionWord(flow) +
          " connections of " + flow.path + (answer->forAnHour ? " for an hour" : ""));
    reply(promptReply);
}

void Agent::deadlinePassed(uint64_t promptId) {
    // A timed-out prompt gets one empty reply and loses its reply function, which marks it late.
    // It stays in its group, so a later answer still becomes a rule, while an id already answered
    // or removed matches nothing.
    for (PromptGroup& group : groups_) {
        for (OpenPrompt& member : group.members) {
            if (member.id != promptId || !member.reply) {
                continue;
            }
            member.reply(PromptReply{});
            member.reply = nullptr;
            NSLog("No answer about " + directionWord(member.flow) + " connections of " +
                  member.flow.path + " within " + std::to_string(prompts_.timeLimit.count()) +
                  " s: VarnelExtension let the connection through once; an answer still "
                  "becomes a rule for the next one");
            prompts_.presenter->show(viewOf(group));
        }
    }
    // Prompts nobody answered in time are kept for a while, not for ever.
    size_t late = std::count_if(groups_.begin(), groups_.end(),
                                [&](const PromptGroup& group) { return viewOf(group).late; });
    for (auto group = groups_.begin(); late > kMostLatePrompts && group != groups_.end();) {
        if (viewOf(*group).late) {
            prompts_.presenter->withdraw(group->id, Withdrawal::forgotten);
            group = groups_.erase(group);
            --late;
        } else {
            ++group;
        }
    }
}

PromptView Agent::viewOf(const PromptGroup& group) const {
    // The view shows the first member still waiting; when all have timed out, it shows the first
    // member and is marked late. The count of others excludes the shown member.
    auto shown = std::find_if(group.members.begin(), group.members.end(),
                              [](const OpenPrompt& member) { return bool(member.reply); });
    if (shown == group.members.end()) {
        shown = group.members.begin();
    }
    return PromptView{group.id, shown->flow, group.members.size() - 1, shown->deadline,
                      !shown->reply};
}

std::vector<PromptView> Agent::pendingPrompts() const {
    std::vector<PromptView> views;
    for (const PromptGroup& group : groups_) {
        views.push_back(viewOf(group));
    }
    return views;
}

std::vector<Decision> Agent::recentDecisions() const {
    return std::vector<Decision>(decisions_.begin(), decisions_.end());
}

AnswerOutcome Agent::answerPrompt(uint64_t id, const Answer& answer) {
    // The prompt is found by any member's id, but the rule is made from the flow the group
    // currently shows.
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const PromptGroup& candidate) {
        return std::any_of(candidate.members.begin(), candidate.members.end(),
                           [&](const OpenPrompt& member) { return member.id == id; });
    });
    if (stopped_ || group == groups_.end()) {
        return {AnswerOutcome::Status::unknownPrompt,
                "No prompt " + std::to_string(id) + " is waiting for an answer"};
    }
    const PromptView view = viewOf(*group);
    if (answer.onlyThisPort && !offersPortChoice(view.flow)) {
        return {AnswerOutcome::Status::portNotOffered,
                "Prompt " + std::to_string(id) +
                    " has no remote port to narrow the answer to; answer without --port"};
    }
    const WallClock::time_point now = clock_.now();
    std::vector<OpenPrompt> settled;
    std::vector<OpenPrompt> rest;
    // Members the rule decides move to settled; the others stay in the group.
    for (OpenPrompt& member : group->members) {
        (settledTogether(view.flow, member.flow, answer) ? settled : rest)
            .push_back(std::move(member));
    }
    // The answer counts as late when a settled member has already timed out or its deadline is
    // within kDeadlineMargin; late becomes saveAnswer's push argument, so such a rule is also
    // pushed directly.
    const bool late = std::any_of(settled.begin(), settled.end(), [&](const OpenPrompt& member) {
        return !member.reply || now + kDeadlineMargin >= member.deadline;
    });
    std::optional<std::vector<InboundRuleDictionary>> inbound;
    const uint64_t groupId = group->id;
    group->members = std::move(rest);
    // The group is updated before saving, so even a failed save leaves the settled members out of
    // it.
    if (group->members.empty()) {
        groups_.erase(group);
        prompts_.presenter->withdraw(groupId, Withdrawal::answered);
    } else {
        prompts_.presenter->show(viewOf(*group));
    }
    if (!saveAnswer(view.flow, answer, late, &inbound)) {
        // A failed save releases the waiting settled members with empty replies.
        for (const OpenPrompt& member : settled) {
            if (member.reply) {
                member.reply(PromptReply{});
            }
        }
        return {AnswerOutcome::Status::unavailable, "The answer could not be saved"};
    }
    // Each waiting member gets a reply built for its own flow; inbound replies also carry the full
    // inbound ruleset.
    for (const OpenPrompt& member : settled) {
        if (member.reply) {
            PromptReply reply = promptReplyFor(
                member.flow, answer, inbound.value_or(std::vector<InboundRuleDictionary>{}));
            if (inbound) {
                reply.inboundRules = *inbound;
            }
            member.reply(reply);
        }
    }
    // True when a settled member had already timed out, so its connection went through once.
    const bool letThrough =
        std::any_of(settled.begin(), settled.end(), [](const auto& m) { return !m.reply; });
    std::string message = std::string(answer.allow ? "Allowed " : "Blocked ") +
                          directionWord(view.flow) + " connections of " + view.flow.path +
                          (answer.forAnHour ? " for an hour" : "");
    if (settled.size() > 1) {
        message += " (" + std::to_string(settled.size()) + " connections)";
    }
    if (letThrough) {
        message +=
            "; the time to answer had passed, so that connection was already let through once: "
            "the rule applies from the next connection";
    }
    NSLog(message);
    // Decisions are kept newest first, at most kMostDecisionsKept, dropping the oldest.
    decisions_.push_front(Decision{now, view.flow, answer, letThrough, settled.size()});
    if (decisions_.size() > kMostDecisionsKept) {
        decisions_.pop_back();
    }
    return {AnswerOutcome::Status::settled, message};
}

bool Agent::saveAnswer(const FlowDescriptor& flow, const Answer& answer, bool push,
                       std::optional<std::vector<InboundRuleDictionary>>* inboundSent) {
    std::string error;
    // The lock covers reading, changing and writing the rules file.
    const DirectoryLock lock(files_.rulesPath);
    std::optional<UserRules> rules = readLockedRules(lock, files_.rulesPath, &error);
    if (!rules) {
        // Without the current rules no inbound ruleset can be sent, and the broken file is not
        // ours to overwrite: stop, so that the extension no longer waits on this agent.
        stop(error);
        return false;
    }
    // An hour-long answer expires kAnswerLifetime after now, cut to whole seconds.
    std::optional<Expiry> expiry;
    if (answer.forAnHour) {
        expiry = Expiry{std::chrono::floor<std::chrono::seconds>(clock_.now()) + kAnswerLifetime,
                        std::nullopt};
    }
    // Saved with its expiry; the extension gets the rules without them. An outbound rule the
    // extension relays back then finds itself already saved.
    if (isInboundFlow(flow)) {
        InboundRuleDictionary rule = inboundRuleFor(flow, answer);
        // A rule that sameRule matches is removed first, so answering again replaces it instead of
        // adding a second one.
        std::erase_if(rules->inbound, [&](const auto& other) { return sameRule(other, rule); });
        setExpiry(rule, expiry);
        rules->inbound.push_back(std::move(rule));
        *inboundSent = rulesForExtension(*rules, clock_).inbound;
    } else {
        OutboundRule rule = *promptReplyFor(flow, answer, {}).outboundRule;
        std::erase_if(rules->outbound, [&](const auto& other) { return sameRule(other, rule); });
        setExpiry(rule, expiry);
        rules->outbound.push_back(std::move(rule));
    }
    // A failed write is only logged; the answer still counts and its rule still reaches the
    // extension.
    if (!writeRulesFile(files_.rulesPath, *rules, &error)) {
        NSLog("Cannot save the answer: " + error);
    }
    // Pushed only when asked and connected; otherwise the failure is only logged.
    if (push && (!connected_ || !pushRules(client_, *rules, clock_))) {
        NSLog(
            "Cannot send the answer's rule now; VarnelExtension gets it when the agent "
            "reconnects");
    }
    // Re-armed from the changed rules so a new expiry is covered.
    armExpiryTimer(*rules);
    return true;
}

void Agent::stop(const std::string& why) {
    // Runs once. Waiting prompts get empty replies so the extension is not left waiting, and then
    // onFatal receives the reason.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    for (PromptGroup& group : groups_) {
        for (OpenPrompt& member : group.members) {
            if (member.reply) {
                member.reply(PromptReply{});
            }
        }
    }
    groups_.clear();
    onFatal_(why);
}

void Agent::addRelayedRule(const OutboundRule& rule) {
    std::string error;
    const DirectoryLock lock(files_.rulesPath);
    std::optional<UserRules> rules = readLockedRules(lock, files_.rulesPath, &error);
    if (!rules) {
        NSLog("Cannot save the rule VarnelExtension added: " + error);
        return;
    }
    // The file is written only when the rule was not already saved.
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
    std::optional<UserRules> rules = readLockedRules(lock, files_.rulesPath, &error);
    if (!rules) {
        // Perhaps half edited: the next change of the file brings the agent back here.
        NSLog("Cannot look for expired rules: " + error);
        return;
    }
    // Nothing is written or pushed when no rule had expired.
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
    // Each arming takes a new generation, so only the latest timer runs expireRules and older ones
    // fire to no effect; with no expiry left no timer is posted, but the bump still silences the
    // older ones.
    const uint64_t generation = ++expiryTimerGeneration_;
    const std::optional<WallClock::time_point> next = nextExpiry(rules);
    if (!next) {
        return;
    }
    // Rounded up to whole milliseconds so the timer does not fire just before the expiry and find
    // nothing to remove; an expiry already past gives a delay of 0.
    const auto delay = std::max(std::chrono::milliseconds(0),
                                std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.now()));
    scheduler_.postAfter(delay, [this, generation] {
        if (generation == expiryTimerGeneration_) {
            expireRules();
        }
    });
}

}  // namespace varnel::app

namespace varnel::app {

namespace {

// Runs work on the scheduler and waits for its result, at most `wait`.
template <typename Result>
std::optional<Result> onScheduler(Scheduler& scheduler, std::chrono::seconds wait,
                                  std::function<Result()> work) {
    // The promise is shared with the posted work, so the work can still set its value after the
    // caller has stopped waiting; when no result is ready within `wait`, the result is absent and
    // the work still runs later.
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    scheduler.post([promise, work = std::move(work)] { promise->set_value(work()); });
    if (future.wait_for(wait) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

}  // namespace

std::optional<std::vector<PromptView>> AgentPromptService::pendingPrompts() {
    return onScheduler<std::vector<PromptView>>(scheduler_, kWait,
                                                [this] { return agent_.pendingPrompts(); });
}

// A timeout becomes an unavailable outcome asking the user to try again.
AnswerOutcome AgentPromptService::answerPrompt(uint64_t id, const Answer& answer) {
    return onScheduler<AnswerOutcome>(
               scheduler_, kWait, [this, id, answer] { return agent_.answerPrompt(id, answer); })
        .value_or(AnswerOutcome{AnswerOutcome::Status::unavailable, "Varnel is busy; try again"});
}

std::optional<std::vector<Decision>> AgentPromptService::recentDecisions() {
    return onScheduler<std::vector<Decision>>(scheduler_, kWait,
                                              [this] { return agent_.recentDecisions(); });
}

}  // namespace varnel::app
