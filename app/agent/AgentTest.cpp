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

// Answers from a script; an empty script means the terminal closed.
class ScriptedAnswerer final : public PromptAnswerer {
  public:
    std::deque<Answer> script_;
    std::vector<std::string> asked_;
    std::optional<Answer> answer(const FlowDescriptor& flow) override {
        asked_.push_back(flow.path);
        if (script_.empty()) {
            return std::nullopt;
        }
        const Answer next = script_.front();
        script_.pop_front();
        return next;
    }
};

const FlowDescriptor kOutboundCurl{"/usr/bin/curl", "1000", std::nullopt, "2",  "1.2.3.4",
                                   "50000",         "443",  "tcp",        false};
const FlowDescriptor kInboundSshd{"/usr/sbin/sshd", "0",   std::nullopt, "1", "10.0.0.9", "22",
                                  "50000",          "tcp", true};

class AgentTest : public ::testing::Test {
  protected:
    AgentTest()
        : files_{directory_.path("varnel/rules.json"), directory_.path("varnel/settings.json")},
          agent_(client_, "/lib/varnel/VarnelExtension.systemextension", files_, answerer_,
                 scheduler_, clock_, [this](const std::string& why) { fatal_.push_back(why); }) {}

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
        client_.calls_.clear();
    }

    TemporaryDirectory directory_;
    AgentFiles files_;
    FakeProviderClient client_;
    FakeScheduler scheduler_;
    ScriptedAnswerer answerer_;
    FakeRuleClock clock_;
    std::vector<std::string> fatal_;
    Agent agent_;
};

TEST_F(AgentTest, ConnectionPushesRulesThenOptionsThenSwitches) {
    givenRules({{{{"path", "/a"}}, {{"path", "/b"}}}, {{{"remoteAddress", {"any"}}}}});
    Settings settings;
    settings.filterInbound = true;
    settings.lan = false;
    settings.dynports = false;
    std::string error;
    ASSERT_TRUE(writeSettingsFile(files_.settingsPath, settings, &error));

    agent_.start();
    EXPECT_EQ(scheduler_.runReady(), std::vector{Agent::kConnectionCheckInterval});
    EXPECT_EQ(client_.calls_,
              (std::vector<std::string>{"register /lib/varnel/VarnelExtension.systemextension",
                                        "sendAll 2 1", "getInbound", "outboundOptions 1101",
                                        "inboundOptions 10", "setInbound 1", "setOutbound 0"}));
    EXPECT_TRUE(fatal_.empty());
}

TEST_F(AgentTest, RetriesBackOffUpToABoundAndStartOverAfterASuccess) {
    client_.registers_ = false;
    agent_.start();
    std::vector<milliseconds> delays;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::vector<milliseconds> waiting = scheduler_.runReady();
        ASSERT_EQ(waiting.size(), 1u);
        delays.push_back(waiting.front());
        scheduler_.elapseNext();
    }
    EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                 milliseconds(4000), milliseconds(8000),
                                                 milliseconds(16000), milliseconds(30000),
                                                 milliseconds(30000), milliseconds(30000)}));

    client_.registers_ = true;
    scheduler_.runReady();  // connected: only the connection check waits
    client_.registers_ = false;
    client_.connected_ = false;
    scheduler_.elapseNext();
    EXPECT_EQ(scheduler_.runReady(), std::vector{milliseconds(1000)});
    EXPECT_EQ(std::count(client_.calls_.begin(), client_.calls_.end(),
                         "register /lib/varnel/VarnelExtension.systemextension"),
              10);
}

TEST_F(AgentTest, LostConnectionIsNoticedAndEverythingPushedAgain) {
    connect();
    client_.connected_ = false;
    scheduler_.elapseNext();
    scheduler_.runReady();
    EXPECT_EQ(
        client_.calls_,
        (std::vector<std::string>{
            "getInbound", "register /lib/varnel/VarnelExtension.systemextension", "sendAll 0 0"}))
        << "the failed push counts as a failed attempt";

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
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(added);
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(added);
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule(existing);
    scheduler_.runReady();
    EXPECT_EQ(savedRules().outbound, (std::vector<OutboundRule>{existing, added}));
}

TEST_F(AgentTest, PromptsAreAnsweredOnTheSchedulersThreadAndInboundAnswersSaved) {
    const InboundRuleDictionary existing{{"remoteAddress", {"lan"}}, {"localPorts", {"631"}}};
    givenRules({{}, {existing}});
    connect();
    answerer_.script_ = {Answer{false, true}, Answer{true, false}};
    std::vector<PromptReply> replies;
    client_.delegate_->askUserWithPath(kOutboundCurl,
                                       [&](const PromptReply& r) { replies.push_back(r); });
    client_.delegate_->askUserWithPath(kInboundSshd,
                                       [&](const PromptReply& r) { replies.push_back(r); });
    EXPECT_TRUE(replies.empty()) << "the channel's thread only posts the prompt";

    scheduler_.runReady();
    EXPECT_EQ(answerer_.asked_, (std::vector<std::string>{"/usr/bin/curl", "/usr/sbin/sshd"}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].outboundRule, (OutboundRule{{"path", "/usr/bin/curl"},
                                                     {"action", "BLOCK"},
                                                     {"remotePort", "443"},
                                                     {"socketProtocol", "tcp"}}));
    EXPECT_EQ(replies[1].verdict, "PASS");
    ASSERT_TRUE(replies[1].inboundRules);
    EXPECT_EQ(savedRules(), (UserRules{{}, *replies[1].inboundRules}))
        << "outbound answers are saved when the extension relays them";
    EXPECT_EQ(replies[1].inboundRules->size(), 2u);
}

TEST_F(AgentTest, ClosedTerminalRepliesOnceAndStopsTheAgent) {
    connect();
    int replies = 0;
    client_.delegate_->askUserWithPath(kOutboundCurl, [&](const PromptReply& reply) {
        EXPECT_EQ(reply, PromptReply{});
        ++replies;
    });
    client_.delegate_->askUserWithPath(kInboundSshd, [&](const PromptReply& reply) {
        EXPECT_EQ(reply, PromptReply{});
        ++replies;
    });
    scheduler_.runReady();
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(answerer_.asked_.size(), 1u);
    ASSERT_EQ(fatal_.size(), 1u);
    EXPECT_NE(fatal_[0].find("--answer"), std::string::npos) << fatal_[0];
}

TEST_F(AgentTest, BrokenRulesFileStopsTheAgentAndIsKept) {
    std::filesystem::create_directories(directory_.path("varnel"));
    writeFile(files_.rulesPath, "{\"outbound\": [\n}");
    agent_.start();
    scheduler_.runReady();
    EXPECT_TRUE(client_.calls_.empty());
    ASSERT_EQ(fatal_.size(), 1u);
    EXPECT_TRUE(fatal_[0].starts_with(files_.rulesPath + ":2:1: not valid JSON")) << fatal_[0];
    EXPECT_EQ(readFile(files_.rulesPath), "{\"outbound\": [\n}");
}

TEST_F(AgentTest, RulesFileBrokenWhileRunningLeavesTheFileAndStops) {
    connect();
    std::filesystem::create_directories(directory_.path("varnel"));
    writeFile(files_.rulesPath, "{");
    answerer_.script_ = {Answer{true, false}};
    client_.delegate_->sendOutboundNotificationAnswerToVarnelWithRule({{"path", "/x"}});
    std::optional<PromptReply> reply;
    client_.delegate_->askUserWithPath(kInboundSshd, [&](const PromptReply& r) { reply = r; });
    scheduler_.runReady();
    EXPECT_EQ(reply, PromptReply{}) << "no inbound ruleset is sent without the current one";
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
    givenRules({{kLasting, endingAt("/usr/bin/curl", "2025-06-01T12:00:02Z")}, {inboundLater}});
    agent_.start();
    EXPECT_EQ(scheduler_.runReady(),
              (std::vector{milliseconds(2000), Agent::kConnectionCheckInterval}));
    EXPECT_EQ(client_.calls_[1], "sendAll 2 1");
    EXPECT_EQ(
        client_.sentOutbound_,
        (std::vector<OutboundRule>{kLasting, {{"path", "/usr/bin/curl"}, {"action", "PASS"}}}))
        << "the extension never gets the expiry key";
    EXPECT_EQ(client_.sentInbound_, (std::vector<InboundRuleDictionary>{
                                        {{"remoteAddress", {"any"}}, {"localPorts", {"8000"}}}}));
    client_.calls_.clear();

    clock_.now_ += std::chrono::seconds(2);
    scheduler_.elapseNext();
    EXPECT_EQ(scheduler_.runReady(),
              (std::vector{Agent::kConnectionCheckInterval, milliseconds(3000)}));
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 1", "getInbound"}));
    EXPECT_EQ(client_.sentOutbound_, std::vector{kLasting});
    EXPECT_EQ(savedRules(), (UserRules{{kLasting}, {inboundLater}}));

    client_.calls_.clear();
    clock_.now_ += std::chrono::seconds(3);
    scheduler_.items_.pop_front();  // the connection check
    scheduler_.elapseNext();
    EXPECT_TRUE(scheduler_.runReady().empty()) << "no rule ends any more";
    EXPECT_EQ(client_.calls_, (std::vector<std::string>{"sendAll 1 0", "getInbound"}));
    EXPECT_EQ(savedRules(), (UserRules{{kLasting}, {}}));
}

TEST_F(AgentTest, RulesOfAnEarlierBootAndPastTimesGoAtStart) {
    givenRules({{endingAt("/a", "boot:boot-old"), endingAt("/b", "boot:boot-a"),
                 endingAt("/c", "2025-06-01T11:59:59Z"), kLasting},
                {}});
    connect();
    EXPECT_EQ(savedRules(), (UserRules{{endingAt("/b", "boot:boot-a"), kLasting}, {}}));
    EXPECT_EQ(scheduler_.runReady(), std::vector{Agent::kConnectionCheckInterval})
        << "a rule of this boot sets no timer";
}

TEST_F(AgentTest, ChangedFileRearmsTheTimerAndOnlyTheLatestTimerActs) {
    givenRules({{endingAt("/a", "2025-06-01T13:00:00Z")}, {}});
    agent_.start();
    EXPECT_EQ(scheduler_.runReady(),
              (std::vector{milliseconds(3600000), Agent::kConnectionCheckInterval}));

    // Another program adds a rule that ends sooner.
    givenRules(
        {{endingAt("/b", "2025-06-01T12:00:10Z"), endingAt("/a", "2025-06-01T13:00:00Z")}, {}});
    agent_.rulesFileChanged();
    EXPECT_EQ(
        scheduler_.runReady(),
        (std::vector{milliseconds(3600000), Agent::kConnectionCheckInterval, milliseconds(10000)}));
    client_.calls_.clear();
    scheduler_.elapseNext();  // the stale one-hour timer
    scheduler_.runReady();
    EXPECT_TRUE(client_.calls_.empty());
    EXPECT_EQ(savedRules().outbound.size(), 2u);
}

TEST_F(AgentTest, AnswersForAnHourAreSavedWithTheirEndButSentWithout) {
    const InboundRuleDictionary existing{
        {"remoteAddress", {"lan"}}, {"localPorts", {"631"}}, {"expires", {"2025-06-01T12:30:00Z"}}};
    givenRules({{}, {existing}});
    connect();
    answerer_.script_ = {Answer{true, true, true}, Answer{false, false, true}};
    std::vector<PromptReply> replies;
    client_.delegate_->askUserWithPath(kOutboundCurl,
                                       [&](const PromptReply& r) { replies.push_back(r); });
    client_.delegate_->askUserWithPath(kInboundSshd,
                                       [&](const PromptReply& r) { replies.push_back(r); });
    scheduler_.runReady();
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
    EXPECT_EQ(savedRules(), (UserRules{{curlSaved}, {existing, sshdSaved}}));
}

}  // namespace
}  // namespace varnel::app
