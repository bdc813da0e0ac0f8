// Many threads deciding flows while the main application's calls change the state under them:
// rulesets replaced and cleared, switches and options flipped, listings printed, prompts
// answered, failed, and refused while "disconnected". Run under TSan by the concurrency label.
//
// Every ruleset pushed is self-identifying: ruleset k holds one rule per probe port, rotated
// by k, each carrying the marker "stress-k" and a verdict that depends on k. A match that saw
// a mixture of two rulesets can miss its port (undecided) or give another ruleset's verdict;
// each decision is checked against the rulesets that were in force while it ran.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/IPCConnection.h"
#include "core/CoreTestSupport.h"
#include "core/FilterDataProvider.h"
#include "core/FlowDecision.h"
#include "identity/IdentityTestSupport.h"
#include "platform/dispatch/PlatformTestSupport.h"

namespace varnel {
namespace {

using testing::RecordingFilterHost;
using testing::ScopedLogCapture;

constexpr int kProbePorts = 4;
constexpr int kInboundBasePort = 8000;  // below the dynamic range, so dynports never applies
constexpr int kOutboundBasePort = 9000;
constexpr const char* kPath = "/stress/app";
constexpr const char* kAnswerPath = "/stress/answered";  // matches no flow of the test
constexpr int kDeciders = 4;
constexpr int kFlowsPerDecider = 4000;
// The threads that change the state run until the deciders are done, at most this often, with
// a pause between changes so that most decisions run against one settled ruleset.
constexpr int kMaxChanges = 20000;
constexpr std::chrono::microseconds kPace{50};

enum Direction { kInbound = 0, kOutbound = 1 };

// The verdict ruleset k gives the probe port with index p; ruleset 0 is the empty one, and
// port index kProbePorts is in no ruleset (its flows are undecided, so they are prompted for).
OptionalVerdict expectedVerdict(int k, int p) {
    if (k == 0 || p >= kProbePorts) {
        return std::nullopt;
    }
    return ((static_cast<unsigned>(k) * 2654435761u) >> (p + 11)) & 1 ? Verdict::allow
                                                                      : Verdict::drop;
}

std::string marker(int k) { return "stress-" + std::to_string(k); }

std::vector<InboundRuleDictionary> inboundRuleset(int k) {
    std::vector<InboundRuleDictionary> rules;
    for (int i = 0; i < kProbePorts; ++i) {
        const int p = (i + k) % kProbePorts;
        InboundRuleDictionary rule = {{"serviceName", {marker(k)}},
                                      {"remoteAddress", {"any"}},
                                      {"socketProtocols", {"tcp"}},
                                      {"localPorts", {std::to_string(kInboundBasePort + p)}}};
        if (expectedVerdict(k, p) == Verdict::allow) {
            rule["action"] = {"PASS"};
        }
        rules.push_back(rule);
    }
    return rules;
}

std::vector<OutboundRule> outboundRuleset(int k) {
    std::vector<OutboundRule> rules;
    for (int i = 0; i < kProbePorts; ++i) {
        const int p = (i + k) % kProbePorts;
        rules.push_back({{"marker", marker(k)},
                         {"path", kPath},
                         {"remotePort", std::to_string(kOutboundBasePort + p)},
                         {"action", expectedVerdict(k, p) == Verdict::allow ? "PASS" : "DROP"}});
    }
    return rules;
}

// Which ruleset each push installed, and how far the pushes have got. Writers hold writer
// while they push; a decision that started after push `completed` and ended before push
// `started + 1` began saw one of the rulesets lo...hi.
struct RulesetHistory {
    std::mutex writer;
    std::mutex mutex;
    std::vector<int> kinds{0};  // push s installed ruleset kinds[s]; guarded by mutex
    std::atomic<int> started{0};
    std::atomic<int> completed{0};

    // Runs push (which installs ruleset k) as the next push; the caller holds writer.
    template <class F>
    void record(int k, F&& push) {
        {
            std::lock_guard lock(mutex);
            kinds.push_back(k);
        }
        started.fetch_add(1);
        push();
        completed.fetch_add(1);
    }
    std::set<int> between(int lo, int hi) {
        std::lock_guard lock(mutex);
        return std::set<int>(kinds.begin() + lo, kinds.begin() + hi + 1);
    }
};

// A switch flipped off and on again by one thread: even toggles count 0 mod 4 while it is on
// and nothing is changing.
struct SwitchHistory {
    std::atomic<int> generation{0};
};

struct Shared {
    FilterState state;
    std::array<RulesetHistory, 2> rulesets;
    std::array<SwitchHistory, 2> switches;
    std::atomic<int> nextRuleset{1};
    std::atomic<int> mismatches{0};
    std::mutex failureMutex;
    std::vector<std::string> failures;  // guarded by failureMutex

    void fail(std::string what) {
        mismatches.fetch_add(1);
        std::lock_guard lock(failureMutex);
        if (failures.size() < 10) failures.push_back(std::move(what));
    }
};

// The main application: answers prompts in turn with an inbound ruleset, with an outbound rule,
// with nothing usable, or lets the prompt fail; while "disconnected" it refuses to prompt.
class StressPrompt final : public UserPrompt {
  public:
    explicit StressPrompt(Shared& shared) : shared_(shared) {}

    bool askUser(const FlowDescriptor&, const PromptReplyHandler& onAnswer) override {
        if (!connected.load()) {
            return false;
        }
        switch (turn_.fetch_add(1) % 4) {
            case 0: {  // an inbound answer: a whole new inbound ruleset
                RulesetHistory& history = shared_.rulesets[kInbound];
                std::lock_guard lock(history.writer);
                const int k = shared_.nextRuleset.fetch_add(1);
                history.record(k, [&] {
                    onAnswer(PromptReply{inboundRuleset(k), k % 2 ? "PASS" : "DROP", std::nullopt});
                });
                break;
            }
            case 1:  // an outbound answer: one rule, appended
                onAnswer(PromptReply{
                    std::nullopt, std::nullopt,
                    OutboundRule{{"marker", "answer"}, {"path", kAnswerPath}, {"action", "PASS"}}});
                break;
            case 2:  // a verdict without its inbound list: nothing usable
                onAnswer(PromptReply{std::nullopt, "PASS", std::nullopt});
                break;
            default:  // the prompt failed: no answer
                break;
        }
        return true;
    }
    bool relayOutboundAnswer(const OutboundRule&) override {
        relayed.fetch_add(1);
        return connected.load();
    }

    std::atomic<bool> connected{true};
    std::atomic<int> relayed{0};

  private:
    Shared& shared_;
    std::atomic<unsigned> turn_{0};
};

FlowDescriptor probe(Direction direction, int p) {
    FlowDescriptor flow;
    flow.path = kPath;
    flow.uid = "501";
    flow.direction = direction == kInbound ? "1" : "2";
    flow.remoteAddress = "203.0.113.7";
    flow.localPort = std::to_string(direction == kInbound ? kInboundBasePort + p : 50000);
    flow.remotePort = std::to_string(direction == kInbound ? 40000 : kOutboundBasePort + p);
    flow.socketProtocol = "tcp";
    return flow;
}

std::shared_ptr<NEFilterFlow> platformFlow(const std::string& id, const FlowDescriptor& flow) {
    auto socketFlow = std::make_shared<NEFilterSocketFlow>();
    socketFlow->identifier = id;
    socketFlow->sourceAppAuditToken = testing::auditToken(501, 4242);
    socketFlow->direction =
        flow.direction == "1" ? kNETrafficDirectionInbound : kNETrafficDirectionOutbound;
    socketFlow->remoteEndpoint = NWHostEndpoint{flow.remoteAddress, *flow.remotePort};
    socketFlow->localEndpoint = NWHostEndpoint{"10.0.0.2", *flow.localPort};
    socketFlow->socketProtocol = 6;
    return socketFlow;
}

std::string verdictText(OptionalVerdict verdict) {
    return !verdict ? "none" : *verdict == Verdict::allow ? "allow" : "drop";
}

// Decides probe flows (directly, or through the provider) and checks each decision.
void decide(Shared& shared, FilterDataProvider& provider, int thread,
            std::map<std::string, bool>& paused) {
    for (int i = 0; i < kFlowsPerDecider; ++i) {
        const auto direction = static_cast<Direction>((i + thread) % 2);
        const int p = i % 7 == 6 ? kProbePorts : (i / 2 + thread) % kProbePorts;
        const FlowDescriptor flow = probe(direction, p);
        RulesetHistory& rules = shared.rulesets[direction];
        SwitchHistory& toggle = shared.switches[direction];

        const int lo = rules.completed.load();
        const int generationBefore = toggle.generation.load();
        OptionalVerdict verdict;
        // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for
        // "literal" + std::string&&.
        std::string id = "t";
        id += std::to_string(thread);
        id += '-';
        id += std::to_string(i);
        if (i % 3 == 0) {
            verdict = decideFlow(flow, shared.state);
        } else {
            const NEFilterNewFlowVerdict answer = provider.handleNewFlow(platformFlow(id, flow));
            paused[id] = answer == NEFilterNewFlowVerdict::pauseVerdict();
            if (answer != NEFilterNewFlowVerdict::pauseVerdict()) {
                verdict = answer == NEFilterNewFlowVerdict::allowVerdict() ? Verdict::allow
                                                                           : Verdict::drop;
            }
        }
        const int hi = rules.started.load();
        const int generationAfter = toggle.generation.load();

        std::set<std::string> acceptable;
        for (int k : rules.between(lo, hi)) {
            acceptable.insert(verdictText(expectedVerdict(k, p)));
        }
        if (generationBefore != generationAfter || generationBefore % 4 != 0) {
            acceptable.insert("allow");  // the switch was off for some of the time
        }
        if (!acceptable.contains(verdictText(verdict))) {
            shared.fail(id + ": " + verdictText(verdict) + " matches none of rulesets " +
                        std::to_string(lo) + "..." + std::to_string(hi));
        }
    }
}

// One listing's rule lines all name the same ruleset (answered rules aside).
void checkListings(const std::vector<std::string>& lines, int listings) {
    int ends = 0;
    std::set<std::string> inboundMarkers, outboundMarkers;
    auto markerIn = [](const std::string& line) {
        const size_t at = line.find("stress-");
        return at == std::string::npos
                   ? std::string()
                   : line.substr(at, line.find_first_not_of("stress-0123456789", at) - at);
    };
    bool inbound = true;
    for (const std::string& line : lines) {
        if (line == "  INBOUND RULESET") {
            inbound = true;
        } else if (line == "  OUTBOUND RULESET") {
            inbound = false;
        } else if (line.starts_with("RULE ")) {
            const std::string found = markerIn(line);
            if (!found.empty()) (inbound ? inboundMarkers : outboundMarkers).insert(found);
        } else if (line == "**** END OF RULES *****") {
            ++ends;
            EXPECT_LE(inboundMarkers.size(), 1u) << "an inbound listing mixed rulesets";
            EXPECT_LE(outboundMarkers.size(), 1u) << "an outbound listing mixed rulesets";
            inboundMarkers.clear();
            outboundMarkers.clear();
        }
    }
    EXPECT_EQ(ends, listings);
}

TEST(FlowStressTest, EveryFlowGetsOneVerdictFromOneWholeRulesetWhileTheStateChanges) {
    ScopedLogCapture logs;
    Shared shared;
    StressPrompt prompt(shared);
    IPCConnection endpoint(shared.state);
    RecordingFilterHost host;
    auto provider = std::make_shared<FilterDataProvider>(
        prompt, shared.state, [](const AuditToken& token) -> std::optional<ProcessIdentity> {
            if (!token) return std::nullopt;
            return ProcessIdentity{kPath, "501", std::nullopt};
        });
    provider->attach(&host);
    endpoint.setInboundFirewallStatusWithFilterInbound(true);
    endpoint.setOutboundFirewallStatusWithFilterOutbound(true);

    std::vector<std::map<std::string, bool>> paused(kDeciders);
    std::atomic<int> decidersLeft{kDeciders};
    std::atomic<int> listings{0};
    auto changing = [&](int i) { return i < kMaxChanges && decidersLeft.load() > 0; };
    auto run = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kDeciders; ++t) {
            threads.emplace_back([&, t] {
                decide(shared, *provider, t, paused[t]);
                decidersLeft.fetch_sub(1);
            });
        }
        threads.emplace_back([&] {  // ruleset intake and clearing
            auto& in = shared.rulesets[kInbound];
            auto& out = shared.rulesets[kOutbound];
            for (int i = 0; changing(i); ++i) {
                const int k = shared.nextRuleset.fetch_add(1);
                switch (i % 5) {
                    case 0: {
                        std::scoped_lock lock(out.writer, in.writer);
                        out.record(k, [&] {
                            in.record(k, [&] {
                                endpoint.sendAllRulesToSysexWithOutbound(outboundRuleset(k),
                                                                         inboundRuleset(k));
                            });
                        });
                        break;
                    }
                    case 1:
                    case 3: {
                        std::lock_guard lock(in.writer);
                        in.record(k, [&] {
                            endpoint.sendInboundRulesToSysexWithInbound(inboundRuleset(k));
                        });
                        break;
                    }
                    case 2: {
                        std::lock_guard lock(out.writer);
                        out.record(k, [&] {
                            endpoint.sendOutboundRulesToSysexWithOutbound(outboundRuleset(k));
                        });
                        break;
                    }
                    default: {
                        std::scoped_lock lock(out.writer, in.writer);
                        out.record(0, [&] { in.record(0, [&] { endpoint.removeAllRules(); }); });
                        break;
                    }
                }
                std::this_thread::sleep_for(kPace);
            }
        });
        threads.emplace_back([&] {                             // switches
            for (int i = 0; changing(i) || i % 2 == 1; ++i) {  // ends switched on
                const bool on = i % 2 == 1;
                const auto direction = static_cast<Direction>((i / 2) % 2);
                auto& generation = shared.switches[direction].generation;
                generation.fetch_add(1);
                if (direction == kInbound) {
                    endpoint.setInboundFirewallStatusWithFilterInbound(on);
                } else {
                    endpoint.setOutboundFirewallStatusWithFilterOutbound(on);
                }
                generation.fetch_add(1);
                std::this_thread::sleep_for(kPace);
            }
        });
        threads.emplace_back([&] {  // options, status queries and connections
            for (int i = 0; changing(i); ++i) {
                endpoint.sendOutboundOptionsToSysExWithDns(i % 2, i % 3, i % 5, i % 7);
                endpoint.sendInboundOptionsToSysExWithRapportd(i % 2, i % 3);
                endpoint.getInboundFirewallStatus();
                endpoint.getOutboundFirewallStatus();
                prompt.connected.store(i % 4 != 3);
                std::this_thread::sleep_for(kPace);
            }
        });
        threads.emplace_back([&] {  // listings
            for (int i = 0; changing(i); ++i) {
                endpoint.printRules();
                listings.fetch_add(1);
                std::this_thread::sleep_for(kPace);
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        shared.state.notificationsQueue().sync([] {});
    });
    if (run.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the stress run did not finish: a deadlock";
        std::abort();  // the deadlocked threads cannot be joined
    }

    {
        std::lock_guard lock(shared.failureMutex);
        EXPECT_EQ(shared.mismatches.load(), 0) << ::testing::PrintToString(shared.failures);
    }
    std::map<std::string, int> resumes;
    for (const std::string& entry : host.resumes()) {
        ++resumes[entry.substr(0, entry.find(' '))];
    }
    size_t pausedCount = 0;
    for (const auto& flows : paused) {
        for (const auto& [id, wasPaused] : flows) {
            pausedCount += wasPaused;
            EXPECT_EQ(resumes[id], wasPaused ? 1 : 0) << id;
        }
    }
    EXPECT_EQ(host.resumes().size(), pausedCount);
    EXPECT_GT(pausedCount, 0u) << "no flow was ever paused: the prompt path went untested";
    checkListings(logs.system.lines(), listings.load());
    provider->attach(nullptr);
}

}  // namespace
}  // namespace varnel
