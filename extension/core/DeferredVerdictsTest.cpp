/*
 * Drives FilterDataProvider through a recording host and a scripted prompt over a private
 * FilterState. The tests check how each paused flow leaves: which resumes the host records, how
 * the two rulesets change, what is relayed and what is logged. The table of reply cases covers
 * each shape of answer. The other tests cover a failed prompt, no connected main application,
 * answers that settle queued flows, and decided flows that never pause.
 */
#include "core/DeferredVerdicts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/IPCConnection.h"
#include "core/CoreTestSupport.h"
#include "core/FilterDataProvider.h"
#include "identity/IdentityTestSupport.h"
#include "platform/dispatch/PlatformTestSupport.h"
#include "rules/InboundRuleModel.h"

namespace varnel {
namespace {

using testing::RecordingFilterHost;
using testing::ScopedLogCapture;
using testing::ScriptedMainApplication;

constexpr const char* kUnanswered =
    "The prompt for a paused flow brought no usable answer; allowing the flow";
constexpr const char* kNotRegistered = "Cannot prompt user because the app isn't registered";

// Used as the process lookup: any non-empty token is curl of uid 501, and a reset token has no
// identity.
std::optional<ProcessIdentity> curl(const AuditToken& token) {
    return token ? std::optional(ProcessIdentity{"/usr/bin/curl", "501", std::nullopt})
                 : std::nullopt;
}

// An outbound TCP flow of curl to a public address; direction 0 makes it undecided whatever
// the state.
std::shared_ptr<NEFilterFlow> flow(const std::string& id, int64_t direction = 0) {
    auto socketFlow = std::make_shared<NEFilterSocketFlow>();
    socketFlow->identifier = id;
    socketFlow->sourceAppAuditToken = testing::auditToken(501, 4242);
    socketFlow->direction = direction;
    socketFlow->remoteEndpoint = NWHostEndpoint{"93.184.216.34", "443"};
    socketFlow->localEndpoint = NWHostEndpoint{"10.0.0.2", "50000"};
    socketFlow->socketProtocol = 6;
    return socketFlow;
}

// A provider driven by a recording host, over its own state.
struct Fixture {
    // state is declared before provider, so it is built before the provider takes a reference to
    // it and destroyed after the provider.
    explicit Fixture(UserPrompt& prompt)
        : provider(std::make_shared<FilterDataProvider>(prompt, state, curl)) {
        provider->attach(&host);
    }
    // Drains first so that every queued paused flow finishes while host is still attached.
    ~Fixture() {
        drain();
        provider->attach(nullptr);
    }
    NEFilterNewFlowVerdict handle(const std::shared_ptr<NEFilterFlow>& f) {
        return provider->handleNewFlow(f);
    }
    // Waits until every paused-flow work item submitted so far has finished.
    void drain() {
        // sync on a serial queue returns only once the empty block has run, which is after all
        // earlier items.
        state.notificationsQueue().sync([] {});
    }
    size_t inboundCount() {
        // Reads inside the queue, as inboundRules asserts in debug builds.
        return state.inboundRulesQueue().sync([&] { return state.inboundRules().size(); });
    }
    std::vector<OutboundRule> outbound() {
        return state.outboundRulesQueue().sync([&] { return state.outboundRules().rules(); });
    }

    FilterState state;
    RecordingFilterHost host;
    std::shared_ptr<FilterDataProvider> provider;
};

const InboundRuleDictionary kSsh = {{"serviceName", {"ssh"}},
                                    {"action", {"PASS"}},
                                    {"remoteAddress", {"any"}},
                                    {"localPorts", {"22"}}};
const InboundRuleDictionary kWeb = {{"remoteAddress", {"lan"}}, {"localPorts", {"80"}}};
const OutboundRule kCurlPass = {{"path", "/usr/bin/curl"}, {"action", "PASS"}};
const OutboundRule kCurlNoAction = {{"path", "/usr/bin/curl"}};

// One answer from the main application and its expected outcome. Resumes are host entries such as
// "f allow", in order.
struct ReplyCase {
    const char* name;
    PromptReply reply;
    std::vector<std::string> resumes;
    size_t inboundRules;                 // the ruleset starts with one unrelated rule
    std::vector<OutboundRule> appended;  // also the relayed rules
    bool fallbackLogged;
};

std::vector<ReplyCase> replyCases() {
    using Inbound = std::vector<InboundRuleDictionary>;
    // Verdict text counts as allow only as "PASS"; lower-case "pass" and "BLOCK" both drop. An
    // inbound answer replaces the starting ruleset, so an empty list with BLOCK leaves 0 rules. A
    // reply with both shapes resumes the flow twice, inbound first.
    return {
        {"InboundPassReplacesRuleset",
         {Inbound{kSsh, kWeb}, "PASS", {}},
         {"f allow"},
         2,
         {},
         false},
        {"InboundLowerCasePassDrops", {Inbound{kSsh}, "pass", {}}, {"f drop"}, 1, {}, false},
        {"InboundBlockDrops", {Inbound{}, "BLOCK", {}}, {"f drop"}, 0, {}, false},
        {"OutboundPassAppendsAndRelays", {{}, {}, kCurlPass}, {"f allow"}, 1, {kCurlPass}, false},
        {"OutboundWithoutActionDropsAndIsStillAppended",
         {{}, {}, kCurlNoAction},
         {"f drop"},
         1,
         {kCurlNoAction},
         false},
        {"BothShapesResumeTwiceAndChangeBothRulesets",
         {Inbound{kSsh, kWeb}, "PASS", kCurlNoAction},
         {"f allow", "f drop"},
         2,
         {kCurlNoAction},
         false},
        {"VerdictWithoutListFallsBackToAllow", {{}, "BLOCK", {}}, {"f allow"}, 1, {}, true},
        {"ListWithoutVerdictFallsBackToAllow", {Inbound{kSsh}, {}, {}}, {"f allow"}, 1, {}, true},
        {"EmptyReplyFallsBackToAllow", {}, {"f allow"}, 1, {}, true},
    };
}

class PromptReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PromptReplyTest, ResumesAndChangesRulesetsAsTheAnswerSays) {
    const ReplyCase& c = GetParam();
    ScriptedMainApplication app;
    app.reply = c.reply;
    Fixture fixture(app);
    // The starting rule is set inside the queue, so the counts afterwards show replacement: 1
    // means unchanged, and 2 means the two-rule answer replaced it.
    fixture.state.inboundRulesQueue().sync(
        [&] { fixture.state.inboundRules() = InboundRuleset({*makeInboundRule(kWeb)}); });
    ScopedLogCapture logs;

    // Direction 0 leaves the flow undecided, so handleNewFlow pauses it and queues the prompt on
    // notificationsQueue.
    EXPECT_EQ(fixture.handle(flow("f")), NEFilterNewFlowVerdict::pauseVerdict());
    fixture.drain();

    EXPECT_EQ(app.asked().size(), 1u);
    EXPECT_EQ(fixture.host.resumes(), c.resumes);
    EXPECT_EQ(fixture.inboundCount(), c.inboundRules);
    EXPECT_EQ(fixture.outbound(), c.appended);
    EXPECT_EQ(app.relayed(), c.appended);
    EXPECT_EQ(logs.system.lines(), c.fallbackLogged ? std::vector<std::string>{kUnanswered}
                                                    : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Replies, PromptReplyTest, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeferredVerdictsTest, FailedPromptIsAllowedWithOneLogLine) {
    ScriptedMainApplication app;
    // askUser returns true without calling the handler, so the flag stays false and
    // resolvePausedFlow logs and allows.
    app.fails = true;
    Fixture fixture(app);
    ScopedLogCapture logs;
    fixture.handle(flow("f"));
    fixture.drain();
    EXPECT_EQ(fixture.host.resumes(), std::vector<std::string>{"f allow"});
    EXPECT_EQ(logs.system.lines(), std::vector<std::string>{kUnanswered});
}

TEST(DeferredVerdictsTest, WithoutMainApplicationEveryFlowIsAllowedWithOneLinePerFlow) {
    FilterState endpointState;
    // No main application is registered with this endpoint. Its askUser writes one unified-log
    // line per flow and returns false, which is why no system-log fallback line follows.
    IPCConnection endpoint(endpointState);
    Fixture fixture(endpoint);
    ScopedLogCapture logs;
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(fixture.handle(flow(id)), NEFilterNewFlowVerdict::pauseVerdict());
    }
    fixture.drain();
    EXPECT_EQ(fixture.host.resumes(), (std::vector<std::string>{"a allow", "b allow", "c allow"}));
    EXPECT_EQ(logs.unified.lines(), std::vector<std::string>(3, kNotRegistered));
    EXPECT_TRUE(logs.system.lines().empty());
}

TEST(DeferredVerdictsTest, OneAnswerSettlesQueuedFlowsOfTheSameProgramWithoutMorePrompts) {
    std::promise<void> open;
    ScriptedMainApplication app;
    app.reply.outboundRule = kCurlPass;
    // The gate holds the first prompt open on notificationsQueue, so f2 and f3 queue up behind it
    // before any answer exists.
    app.gate = open.get_future().share();
    Fixture fixture(app);
    fixture.state.filterOutbound().set(true);

    for (const char* id : {"f1", "f2", "f3"}) {
        // Direction 2, with filterOutbound on and no outbound rules, is undecided, so all three
        // flows pause.
        EXPECT_EQ(fixture.handle(flow(id, 2)), NEFilterNewFlowVerdict::pauseVerdict());
    }
    open.set_value();
    fixture.drain();

    // f2 and f3 are decided again after kCurlPass was appended, so the rule allows them and they
    // are never prompted.
    EXPECT_EQ(app.asked().size(), 1u);
    EXPECT_EQ(fixture.host.resumes(),
              (std::vector<std::string>{"f1 allow", "f2 allow", "f3 allow"}));
    EXPECT_EQ(app.relayed(), std::vector<OutboundRule>{kCurlPass});
}

TEST(DeferredVerdictsTest, SwitchTurnedOffBeforeTheFlowsTurnAllowsItWithoutPrompt) {
    std::promise<void> open;
    ScriptedMainApplication app;
    app.reply.outboundRule = kCurlPass;
    app.gate = open.get_future().share();
    Fixture fixture(app);
    fixture.state.filterOutbound().set(true);

    fixture.handle(flow("first"));
    // Queued behind the prompt for "first", which waits at the gate.
    EXPECT_EQ(fixture.handle(flow("outbound", 2)), NEFilterNewFlowVerdict::pauseVerdict());
    // Both changes happen inside outboundRulesQueue while the gate is still shut, before
    // "outbound" is decided again.
    fixture.state.outboundRulesQueue().sync([&] { fixture.state.filterOutbound().set(false); });
    fixture.state.outboundRulesQueue().sync(
        [&] { fixture.state.outboundRules() = OutboundRuleset(); });
    open.set_value();
    fixture.drain();

    EXPECT_EQ(app.asked().size(), 1u);
    // "first" is allowed by its reply. "outbound" is decided again with the switch off and allowed
    // without a second prompt.
    EXPECT_EQ(fixture.host.resumes(), (std::vector<std::string>{"first allow", "outbound allow"}));
}

TEST(FilterDataProviderTest, AnswersDecidedFlowsAtOnceAndAllowsFlowsWithoutDescriptor) {
    ScriptedMainApplication app;
    Fixture fixture(app);
    fixture.state.filterOutbound().set(true);
    fixture.state.outboundRulesQueue().sync([&] {
        fixture.state.outboundRules().append({{"remotePort", "443"}, {"action", "BLOCK"}});
    });
    // Without a token the lookup gives no identity, so the flow has no descriptor and is allowed
    // at once.
    auto noToken = flow("anonymous", 2);
    noToken->sourceAppAuditToken.reset();

    // Matches the port-443 BLOCK rule and is dropped at once, without pausing.
    EXPECT_EQ(fixture.handle(flow("blocked", 2)), NEFilterNewFlowVerdict::dropVerdict());
    EXPECT_EQ(fixture.handle(noToken), NEFilterNewFlowVerdict::allowVerdict());
    fixture.state.filterOutbound().set(false);
    EXPECT_EQ(fixture.handle(flow("open", 2)), NEFilterNewFlowVerdict::allowVerdict());
    fixture.drain();
    EXPECT_TRUE(app.asked().empty());
    // Decided flows are answered by the return value alone, so the host records no resume.
    EXPECT_TRUE(fixture.host.resumes().empty());
}

TEST(FilterDataProviderTest, StartAsksForEveryFlowAndReportsRefusedSettingsOnce) {
    ScriptedMainApplication app;
    Fixture fixture(app);
    fixture.host.settingsError = NSError{NSErrorCode::failed, "refused"};
    ScopedLogCapture logs;
    std::vector<std::string> outcomes;
    fixture.provider->startFilterWithCompletionHandler([&](const std::optional<NSError>& error) {
        outcomes.push_back(error ? error->localizedDescription : "ok");
    });
    // The settings are applied even though they are refused. The error reaches the completion once
    // and the system log once.
    EXPECT_EQ(fixture.host.appliedRules_, 0u);
    EXPECT_EQ(fixture.host.appliedAction_, kNEFilterActionFilterData);
    EXPECT_EQ(outcomes, std::vector<std::string>{"refused"});
    EXPECT_EQ(logs.system.lines(),
              std::vector<std::string>{"Failed to apply filter settings: refused"});

    bool stopped = false;
    // Stop completes synchronously, so the flag is already set when the call returns.
    fixture.provider->stopFilterWithReason(7, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace varnel
