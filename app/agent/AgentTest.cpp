/*
 * Drives the Agent on one thread through fakes. FakeProviderClient records each call as a string,
 * and its delegate_ reaches the agent as the extension's channel would. FakeScheduler's runReady
 * runs posted work and returns the delays of timers still waiting. Nothing fires until elapseNext,
 * so each test chooses when a retry, a deadline or an expiry happens. FakeRuleClock moves only by
 * hand, and rules are read back from disk to check what was saved.
 */
#include <gtest/gtest.h>

#include "app/agent/Agent.h"
#include "app/files/RulesFile.h"
#include "app/files/SettingsFile.h"
#include "app/testing/AppTestSupport.h"

namespace varnel::app {
namespace {

using std::chrono::milliseconds;
using testing::FakeProviderClient;
using testing::FakeRuleClock;
using testing::FakeScheduler;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// What a person would see: the prompts shown (each change again) and withdrawn.
class RecordingPresenter final : public PromptPresenter {
  public:
    // Every show is kept in order, so back() is the latest view of a prompt, including re-shows
    // after a deadline or after a connection joins its group.
    std::vector<PromptView> shown_;
    std::vector<std::pair<uint64_t, Withdrawal>> withdrawn_;
    void show(const PromptView& view) override { shown_.push_back(view); }
    void withdraw(uint64_t id, Withdrawal why) override { withdrawn_.emplace_back(id, why); }
};

// Tests copy this flow and change one field (remote address, port or uid) to see whether the copy
// joins its prompt group.
const FlowDescriptor kOutboundCurl{"/usr/bin/curl", "1000", std::nullopt, "2",  "1.2.3.4",
                                   "50000",         "443",  "tcp",        false};
// Inbound, so a person's answer to it is replied with a whole inbound ruleset.
const FlowDescriptor kInboundSshd{"/usr/sbin/sshd", "0",   std::nullopt, "1", "10.0.0.9", "22",
                                  "50000",          "tcp", true};

class AgentTest : public ::testing::Test {
  protected:
    // There is no policy, only the presenter, so every prompt waits for answerPrompt or
    // answerFromPresenter; onFatal just records its message so tests can count stops.
    AgentTest()
        : files_{directory_.path("varnel/rules.json"), directory_.path("varnel/settings.json")},
          agent_(client_, "/lib/varnel/VarnelExtension.systemextension", files_,
                 AgentPrompts{nullptr, &presenter_, kTimeLimit}, scheduler_, clock_,
                 [this](const std::string& why) { fatal_.push_back(why); }) {}

    // Also the agent's time limit, so adding it to the fake clock reaches a deadline exactly.
    static constexpr std::chrono::seconds kTimeLimit{120};
    // Asks about a flow through the channel and shows it; the replies it gets are collected.
    uint64_t ask(const FlowDescriptor& flow) {
        client_.delegate_->askUserWithPath(flow,
                                           [this](const PromptReply& r) { replies_.push_back(r); });
        scheduler_.runReady();
        EXPECT_FALSE(presenter_.shown_.empty());
        // When the flow joins an existing group, the id returned is that group's, not a new one.
        return presenter_.shown_.empty() ? 0 : presenter_.shown_.back().id;
    }
    // The deadline of the oldest prompt still waiting passes.
    void deadlinePasses() {
        // The clock moves before the timer fires, so the agent sees the time a real deadline would
        // bring.
        clock_.now_ += kTimeLimit;
        scheduler_.elapseNext();
        scheduler_.runReady();
    }

    void givenRules(const UserRules& rules) {
        std::string error;
        ASSERT_TRUE(writeRulesFile(files_.rulesPath, rules, &error)) << error;
    }
    UserRules savedRules() {
        std::string error;
        const std::optional<UserRules> rules =
            readRulesFile(files_.rulesPath, MissingFile::readsAsEmpty, &error);
        EXPECT_TRUE(rules) << error;
        return rules.value_or(UserRules{});
    }
    void connect() {
        agent_.start();
        scheduler_.runReady();
        // Drops the registration and first push, so expectations list only calls caused by the
        // test's own actions.
        client_.calls_.clear();
    }

    TemporaryDirectory directory_;
    AgentFiles files_;
    FakeProviderClient client_;
    FakeScheduler scheduler_;
    RecordingPresenter presenter_;
    std::vector<PromptReply> replies_;
    FakeRuleClock clock_;
    std::vector<std::string> fatal_;
    // Declared last: everything its constructor takes by reference is built before it and
    // destroyed after it, as Agent requires.
    Agent agent_;
};

TEST_F(AgentTest, ConnectionPushesRulesThenOptionsThenSwitches) {
    // Two outbound rules and one inbound, which the push reports as sendAll 2 1.
    givenRules({{{{"path", "/a"}}, {{"path", "/b"}}}, {{{"remoteAddress", {"any"}}}}});
    Settings settings;
    settings.filterInbound = true;
    settings.lan = false;
    settings.dynports = false;
    std::string error;
    ASSERT_TRUE(writeSettingsFile(files_.settingsPath, settings, &error));

    agent_.start();
    EXPECT_TRUE(scheduler_.runReady().empty()) << "nothing polls the connection";
    // Order matters: registration, the rules, options, then the inbound and outbound switches.
    EXPECT_EQ(client_.calls_,
              (std::vector<std::string>{"register /lib/varnel/VarnelExtension.systemextension",
                                        "sendAll 2 1", "getInbound", "outboundOptions 1101",
                                        "inboundOptions 10", "setInbound 1", "setOutbound 0"}));
    EXPECT_TRUE(fatal_.empty());
}

TEST_F(AgentTest, RetriesBackOffUpToABoundAndStartOverAfterASuccess) {
    // Every registration fails, so each attempt leaves exactly one retry waiting.
    client_.registers_ = false;
    agent_.start();
    std::vector<milliseconds> delays;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::vector<milliseconds> waiting = scheduler_.runReady();
        ASSERT_EQ(waiting.size(), 1u);
        delays.push_back(waiting.front());
        scheduler_.elapseNext();
    }
    // Each delay doubles from 1000 ms until 32000 would exceed kLongestRetryDelay; from then on
    // 30000 is used.
    EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                 milliseconds(4000), milliseconds(8000),
                                                 milliseconds(16000), milliseconds(30000),
                                                 milliseconds(30000), milliseconds(30000)}));

    client_.registers_ = true;
    scheduler_.elapseNext();
    EXPECT_TRUE(scheduler_.runReady().empty()) << "connected: nothing waits";
    // The loss brings an immediate attempt; it fails, and the delay restarts at 1000 because the
    // success reset the count.
    client_.registers_ = false;
    client_.connected_ = false;
    client_.onLost_();
    EXPECT_EQ(scheduler_.runReady(), std::vector{milliseconds(1000)});
    // Eight failures, the success, and the attempt made on loss.
    EXPECT_EQ(std::count(client_.calls_.begin(), client_.calls_.end(),
                         "register /lib/varnel/VarnelExtension.systemextension"),
              10);
}

TEST_F(AgentTest, LostConnectionIsNoticedAtOnceAndEverythingPushedAgain) {
    connect();
    const auto firstLost = client_.onLost_;
    client_.connected_ = false;
    // The fake still registers but is no longer connected, so the push after registering fails.
    client_.onLost_();
    scheduler_.runReady();
    EXPECT_EQ(client_.calls_,
              (std::vector<std::string>{"register /lib/varnel/VarnelExtension.systemextension",
                                        "sendAll 0 0"}))
        << "the failed push counts as a failed attempt";
    client_.calls_.clear();
    // This callback belongs to an earlier generation, so it starts nothing; only the retry from
    // the failed push waits.
    firstLost();
    EXPECT_EQ(scheduler_.runReady(), std::vector{milliseconds(1000)})
        << "the end of an earlier connection is not noticed twice";
    EXPECT_TRUE(client_.calls_.empty());

    client_.calls_.clear();
    client_.connected_ = true;
    scheduler_.elapseNext();
    scheduler_.runReady();
    EXPECT_EQ(client_.calls_.size(), 7u);
    EXPECT_EQ(client_.calls_.back(), "setOutbound 0");
}

TEST_F(AgentTest, RelayedRuleIsSavedOnce) {
    const OutboundRule existing{{"path", "/usr/bin/git"}, {"action", "PASS"}};
    givenRules({{existing}, {}});
    connect();
    const OutboundRule added{{"path", "/usr/bin/curl"}, {"action", "BLOCK"}};
    // The duplicate relay and the relayed copy of existing are recognised as saved; added goes
    // after existing.
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(added);
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(added);
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(existing);
    scheduler_.runReady();
    EXPECT_EQ(savedRules().outbound, (std::vector<OutboundRule>{existing, added}));
}

TEST_F(AgentTest, PromptsAreShownOffTheChannelsThreadAndAnswersSaved) {
    const InboundRuleDictionary existing{{"remoteAddress", {"lan"}}, {"localPorts", {"631"}}};
    givenRules({{}, {existing}});
    connect();
    // Called straight on the delegate, as the channel's thread would; nothing is shown until the
    // scheduler runs the posted work.
    client_.delegate_->askUserWithPath(kOutboundCurl,
                                       [&](const PromptReply& r) { replies_.push_back(r); });
    EXPECT_TRUE(presenter_.shown_.empty()) << "the channel's thread only posts the prompt";
    const std::vector<milliseconds> waiting = scheduler_.runReady();
    EXPECT_EQ(waiting, std::vector<milliseconds>{kTimeLimit});
    ASSERT_EQ(presenter_.shown_.size(), 1u);
    const PromptView curl = presenter_.shown_[0];
    EXPECT_EQ(curl.flow, kOutboundCurl);
    EXPECT_EQ(curl.deadline, clock_.now_ + kTimeLimit);
    EXPECT_FALSE(curl.late);
    const uint64_t sshd = ask(kInboundSshd);
    EXPECT_NE(sshd, curl.id) << "another program is another prompt";
    EXPECT_TRUE(replies_.empty());

    // Its reply is PASS with the saved inbound rule plus the new one, hence size 2.
    EXPECT_EQ(agent_.answerPrompt(sshd, Answer{true, false}).status,
              AnswerOutcome::Status::settled);
    // The second Answer flag narrows the rule to the flow's remote port and protocol, as curlRule
    // shows.
    EXPECT_EQ(agent_.answerPrompt(curl.id, Answer{false, true}).status,
              AnswerOutcome::Status::settled);
    EXPECT_EQ(agent_.answerPrompt(curl.id, Answer{true, false}).status,
              AnswerOutcome::Status::unknownPrompt)
        << "a prompt is answered once";
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[0].verdict, "PASS");
    ASSERT_TRUE(replies_[0].inboundRules);
    EXPECT_EQ(replies_[0].inboundRules->size(), 2u);
    const OutboundRule curlRule{{"path", "/usr/bin/curl"},
                                {"action", "BLOCK"},
                                {"remotePort", "443"},
                                {"socketProtocol", "tcp"}};
    EXPECT_EQ(replies_[1].outboundRule, curlRule);
    EXPECT_EQ(savedRules(), (UserRules{{curlRule}, *replies_[0].inboundRules}))
        << "outbound answers are saved at once, not only when the extension relays them";
    EXPECT_EQ(presenter_.withdrawn_,
              (std::vector<std::pair<uint64_t, Withdrawal>>{{sshd, Withdrawal::answered},
                                                            {curl.id, Withdrawal::answered}}));
    EXPECT_TRUE(agent_.pendingPrompts().empty());
    ASSERT_EQ(agent_.recentDecisions().size(), 2u);
    EXPECT_EQ(agent_.recentDecisions()[0].flow, kOutboundCurl) << "newest first";
    EXPECT_EQ(client_.calls_, std::vector<std::string>{}) << "answers in time are not pushed";
}

TEST_F(AgentTest, APresentersAnswerArrivesFromAnyThreadThroughTheScheduler) {
    connect();
    const uint64_t id = ask(kOutboundCurl);
    // Only posts; the reply comes when runReady runs it.
    agent_.answerFromPresenter(id, Answer{true, false});
    EXPECT_TRUE(replies_.empty());
    scheduler_.runReady();
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].outboundRule,
              (OutboundRule{{"path", "/usr/bin/curl"}, {"action", "PASS"}}));
}

TEST_F(AgentTest, PortAnswersNeedAPort) {
    connect();
    const uint64_t id = ask(kInboundSshd);
    // Refused for this flow: no reply is sent and the prompt stays open.
    EXPECT_EQ(agent_.answerPrompt(id, Answer{true, true}).status,
              AnswerOutcome::Status::portNotOffered);
    EXPECT_TRUE(replies_.empty());
    EXPECT_EQ(agent_.pendingPrompts().size(), 1u) << "the prompt still waits";
}

TEST_F(AgentTest, APromptWhoseTimeIsUpIsWithdrawnAndALateAnswerSavedAndPushed) {
    connect();
    const uint64_t id = ask(kOutboundCurl);
    // The deadline sends an empty reply, then shows the prompt again as late under the same id.
    deadlinePasses();
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0], PromptReply{}) << "the extension stopped waiting; nothing more is sent";
    ASSERT_EQ(presenter_.shown_.size(), 2u);
    EXPECT_TRUE(presenter_.shown_.back().late);
    EXPECT_EQ(presenter_.shown_.back().id, id);
    ASSERT_EQ(agent_.pendingPrompts().size(), 1u) << "still answerable";

    // No reply can carry a late answer, so its rule is saved and pushed instead.
    const AnswerOutcome outcome = agent_.answerPrompt(id, Answer{true, false});
    EXPECT_EQ(outcome.status, AnswerOutcome::Status::settled);
    EXPECT_NE(outcome.message.find("already let through once"), std::string::npos)
        << outcome.message;
    EXPECT_EQ(replies_.size(), 1u) << "a late answer is not sent as a reply";
    const OutboundRule rule{{"path", "/usr/bin/curl"}, {"action", "PASS"}};
    EXPECT_EQ(savedRules().outbound, std::vector{rule});
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 0", "getInbound"}));
    EXPECT_EQ(client_.sentOutbound_, std::vector{rule});
    EXPECT_TRUE(agent_.recentDecisions().front().late);
}

TEST_F(AgentTest, AnAnswerJustBeforeTheDeadlineIsPushedToo) {
    connect();
    const uint64_t id = ask(kOutboundCurl);
    // One second before the deadline is inside the two-second kDeadlineMargin, so the rule goes
    // out both in the reply and in a push.
    clock_.now_ += kTimeLimit - std::chrono::seconds(1);
    agent_.answerPrompt(id, Answer{false, false});
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_TRUE(replies_[0].outboundRule);
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 0", "getInbound"}))
        << "the reply may reach the extension too late";
}

TEST_F(AgentTest, PromptsOfOneProgramQueueAsOneAndOneAnswerSettlesThem) {
    connect();
    const uint64_t first = ask(kOutboundCurl);
    deadlinePasses();
    FlowDescriptor secondCurl = kOutboundCurl;
    secondCurl.remoteAddress = "5.6.7.8";
    // Same program, user and direction: the connection joins the group, which now shows the newer,
    // still timely flow with one more waiting.
    EXPECT_EQ(ask(secondCurl), first) << "shown as the same prompt";
    EXPECT_EQ(presenter_.shown_.back().moreWaiting, 1u);
    EXPECT_FALSE(presenter_.shown_.back().late) << "the newer connection still waits";
    EXPECT_EQ(presenter_.shown_.back().flow, secondCurl);
    EXPECT_EQ(waitingText(presenter_.shown_.back()), "curl: 1 more connection waiting");
    FlowDescriptor otherUser = kOutboundCurl;
    otherUser.uid = "1001";
    const uint64_t other = ask(otherUser);
    EXPECT_NE(other, first) << "another user's program is another prompt";
    ASSERT_EQ(agent_.pendingPrompts().size(), 2u);

    // One answer covers both: the newer gets a reply, the late one is covered by the push, and
    // only one rule is saved.
    const AnswerOutcome outcome = agent_.answerPrompt(first, Answer{true, false});
    EXPECT_NE(outcome.message.find("2 connections"), std::string::npos) << outcome.message;
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[1].outboundRule,
              (OutboundRule{{"path", "/usr/bin/curl"}, {"action", "PASS"}}));
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 0", "getInbound"}))
        << "the late one's rule is pushed";
    EXPECT_EQ(savedRules().outbound.size(), 1u);
    ASSERT_EQ(agent_.pendingPrompts().size(), 1u);
    EXPECT_EQ(agent_.pendingPrompts()[0].id, other);
}

TEST_F(AgentTest, APortAnswerLeavesTheProgramsOtherPortsWaiting) {
    connect();
    const uint64_t first = ask(kOutboundCurl);
    deadlinePasses();
    FlowDescriptor otherPort = kOutboundCurl;
    otherPort.remotePort = "80";
    ask(otherPort);
    // The port answer applies to the shown flow, port 80, settling only that member.
    agent_.answerPrompt(first, Answer{true, true});
    ASSERT_EQ(agent_.pendingPrompts().size(), 1u);
    EXPECT_EQ(agent_.pendingPrompts()[0].flow, kOutboundCurl)
        << "the port 80 connection was settled; the late 443 one still waits";
}

TEST_F(AgentTest, EndedInputRepliesToWhatWaitsAndStopsTheAgent) {
    connect();
    ask(kOutboundCurl);
    ask(kInboundSshd);
    // Takes effect on runReady: each waiting prompt gets an empty reply, and onFatal runs once,
    // naming the --answer option.
    agent_.inputEnded();
    scheduler_.runReady();
    EXPECT_EQ(replies_, (std::vector<PromptReply>{PromptReply{}, PromptReply{}}));
    ASSERT_EQ(fatal_.size(), 1u);
    EXPECT_NE(fatal_[0].find("--answer"), std::string::npos) << fatal_[0];
    client_.delegate_->askUserWithPath(kOutboundCurl,
                                       [&](const PromptReply& r) { replies_.push_back(r); });
    scheduler_.runReady();
    EXPECT_EQ(replies_.size(), 3u) << "a stopped agent replies at once";
}

TEST_F(AgentTest, APolicyAnswersAtOnceAndSavesTheRule) {
    // Always denies; with no presenter, the rule is saved and replied as soon as the posted prompt
    // runs.
    PolicyAnswerer deny(false);
    Agent agent(client_, "/b", files_, AgentPrompts{&deny, nullptr, kTimeLimit}, scheduler_, clock_,
                [this](const std::string& why) { fatal_.push_back(why); });
    agent.start();
    scheduler_.runReady();
    agent.askUserWithPath(kOutboundCurl, [&](const PromptReply& r) { replies_.push_back(r); });
    scheduler_.runReady();
    ASSERT_EQ(replies_.size(), 1u);
    const OutboundRule rule{{"path", "/usr/bin/curl"}, {"action", "BLOCK"}};
    EXPECT_EQ(replies_[0].outboundRule, rule);
    EXPECT_EQ(savedRules().outbound, std::vector{rule});
}

TEST_F(AgentTest, BrokenRulesFileStopsTheAgentAndIsKept) {
    std::filesystem::create_directories(directory_.path("varnel"));
    writeFile(files_.rulesPath, "{\"outbound\": [\n}");
    agent_.start();
    scheduler_.runReady();
    // The agent stops before registering, and the broken file is left as it was.
    EXPECT_TRUE(client_.calls_.empty());
    ASSERT_EQ(fatal_.size(), 1u);
    EXPECT_TRUE(fatal_[0].starts_with(files_.rulesPath + ":2:1: not valid JSON")) << fatal_[0];
    EXPECT_EQ(readFile(files_.rulesPath), "{\"outbound\": [\n}");
}

TEST_F(AgentTest, RulesFileBrokenWhileRunningLeavesTheFileAndStops) {
    connect();
    std::filesystem::create_directories(directory_.path("varnel"));
    writeFile(files_.rulesPath, "{");
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule({{"path", "/x"}});
    const uint64_t id = ask(kInboundSshd);
    agent_.answerPrompt(id, Answer{true, false});
    EXPECT_EQ(replies_, std::vector<PromptReply>{PromptReply{}})
        << "no inbound ruleset is sent without the current one";
    // One report, though both the relay and the answer met the broken file.
    EXPECT_EQ(fatal_.size(), 1u);
    EXPECT_EQ(readFile(files_.rulesPath), "{");
}

const OutboundRule kLasting{{"path", "/usr/bin/git"}, {"action", "PASS"}};

OutboundRule endingAt(const std::string& path, const std::string& expires) {
    return {{"path", path}, {"action", "PASS"}, {"expires", expires}};
}

TEST_F(AgentTest, RulesAreRemovedWhenTheirTimeIsUpAndTheRestPushed) {
    // Now is 12:00:00; rules end at 12:00:02 and 12:00:05.
    const InboundRuleDictionary inboundLater{{"remoteAddress", {"any"}},
                                             {"localPorts", {"8000"}},
                                             {"expires", {"2025-06-01T12:00:05Z"}}};
    // The earliest end is 12:00:02, so the timer waits 2000 ms.
    givenRules({{kLasting, endingAt("/usr/bin/curl", "2025-06-01T12:00:02Z")}, {inboundLater}});
    agent_.start();
    EXPECT_EQ(scheduler_.runReady(), (std::vector{milliseconds(2000)}));
    EXPECT_EQ(client_.calls_[1], "sendAll 2 1");
    EXPECT_EQ(
        client_.sentOutbound_,
        (std::vector<OutboundRule>{kLasting, {{"path", "/usr/bin/curl"}, {"action", "PASS"}}}))
        << "the extension never gets the expiry key";
    EXPECT_EQ(client_.sentInbound_, (std::vector<InboundRuleDictionary>{
                                        {{"remoteAddress", {"any"}}, {"localPorts", {"8000"}}}}));
    client_.calls_.clear();

    // At 12:00:02 the curl rule goes, one outbound and one inbound rule are pushed, and the timer
    // rearms for 12:00:05, 3000 ms away.
    clock_.now_ += std::chrono::seconds(2);
    scheduler_.elapseNext();
    EXPECT_EQ(scheduler_.runReady(), (std::vector{milliseconds(3000)}));
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 1", "getInbound"}));
    EXPECT_EQ(client_.sentOutbound_, std::vector{kLasting});
    EXPECT_EQ(savedRules(), (UserRules{{kLasting}, {inboundLater}}));

    client_.calls_.clear();
    clock_.now_ += std::chrono::seconds(3);
    scheduler_.elapseNext();
    EXPECT_TRUE(scheduler_.runReady().empty()) << "no rule ends any more";
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 0", "getInbound"}));
    EXPECT_EQ(savedRules(), (UserRules{{kLasting}, {}}));
}

TEST_F(AgentTest, RulesOfAnEarlierBootAndPastTimesGoAtStart) {
    // /a belongs to an earlier boot and /c ended a second ago, so both go at start; /b belongs to
    // this boot and stays.
    givenRules({{endingAt("/a", "boot:boot-old"), endingAt("/b", "boot:boot-a"),
                 endingAt("/c", "2025-06-01T11:59:59Z"), kLasting},
                {}});
    connect();
    EXPECT_EQ(savedRules(), (UserRules{{endingAt("/b", "boot:boot-a"), kLasting}, {}}));
    EXPECT_TRUE(scheduler_.runReady().empty()) << "a rule of this boot sets no timer";
}

TEST_F(AgentTest, ChangedFileRearmsTheTimerAndOnlyTheLatestTimerActs) {
    givenRules({{endingAt("/a", "2025-06-01T13:00:00Z")}, {}});
    agent_.start();
    EXPECT_EQ(scheduler_.runReady(), (std::vector{milliseconds(3600000)}));

    // Another program adds a rule that ends sooner.
    givenRules(
        {{endingAt("/b", "2025-06-01T12:00:10Z"), endingAt("/a", "2025-06-01T13:00:00Z")}, {}});
    agent_.rulesFileChanged();
    // Both timers wait: the stale hour and the new 10000 ms until 12:00:10.
    EXPECT_EQ(scheduler_.runReady(), (std::vector{milliseconds(3600000), milliseconds(10000)}));
    client_.calls_.clear();
    scheduler_.elapseNext();  // the stale one-hour timer
    scheduler_.runReady();
    // The stale timer's generation is no longer current, so it neither pushes nor rewrites.
    EXPECT_TRUE(client_.calls_.empty());
    EXPECT_EQ(savedRules().outbound.size(), 2u);
}

TEST_F(AgentTest, AnswersForAnHourAreSavedWithTheirEndButSentWithout) {
    const InboundRuleDictionary existing{
        {"remoteAddress", {"lan"}}, {"localPorts", {"631"}}, {"expires", {"2025-06-01T12:30:00Z"}}};
    givenRules({{}, {existing}});
    connect();
    // The third Answer flag makes the rule last an hour: it is saved ending at 13:00 but replied
    // without an end.
    agent_.answerPrompt(ask(kOutboundCurl), Answer{true, true, true});
    agent_.answerPrompt(ask(kInboundSshd), Answer{false, false, true});
    const std::vector<PromptReply>& replies = replies_;
    ASSERT_EQ(replies.size(), 2u);
    const OutboundRule curl{{"path", "/usr/bin/curl"},
                            {"action", "PASS"},
                            {"remotePort", "443"},
                            {"socketProtocol", "tcp"}};
    EXPECT_EQ(replies[0].outboundRule, curl);
    const InboundRuleDictionary sshd{{"serviceName", {"sshd"}},
                                     {"remoteAddress", {"any"}},
                                     {"localPorts", {"22"}},
                                     {"socketProtocols", {"tcp"}}};
    InboundRuleDictionary existingSent = existing;
    existingSent.erase("expires");
    EXPECT_EQ(replies[1].inboundRules, (std::vector{existingSent, sshd}));

    // The extension relays the outbound rule it appended: it is the saved one.
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(curl);
    scheduler_.runReady();
    OutboundRule curlSaved = curl;
    curlSaved["expires"] = "2025-06-01T13:00:00Z";
    InboundRuleDictionary sshdSaved = sshd;
    sshdSaved["expires"] = {"2025-06-01T13:00:00Z"};
    // The relayed rule matches the saved one apart from its expiry, so nothing is added.
    EXPECT_EQ(savedRules(), (UserRules{{curlSaved}, {existing, sshdSaved}}));
}

}  // namespace
}  // namespace varnel::app
