/*
 * Checks what handleNewFlow hands the kernel's verdict cache. A recording cache takes the cache's
 * place, and fake process queries make the flow's process, kPid running curl, report kLeader as
 * its responsible process. Each case changes one thing about the flow, the cache or the processes.
 * It then expects either no entry, or one entry with the verdict, pid, start time, generation,
 * connect subject and port. A last test checks that changeDecisions brackets a change with begin
 * and end.
 */
#include "core/FilterDataProvider.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "identity/IdentityTestSupport.h"

namespace varnel {
namespace {

using testing::FakeProcessQueries;
using testing::ScriptedMainApplication;

constexpr int32_t kPid = 914242;
constexpr int32_t kLeader = 91477;

// Records what the provider hands the kernel's cache.
class RecordingVerdictCache final : public VerdictCache {
  public:
    struct Entry {
        VerdictCacheKey key;
        int32_t pid;
        uint64_t startTime;
        bool allow;
    };

    // While a change is under way there is no generation, so handleNewFlow records nothing;
    // otherwise each entry carries 9.
    std::optional<uint64_t> generation() override {
        if (changing) return std::nullopt;
        return 9;
    }
    void beginChange() override { events.push_back("begin"); }
    void endChange() override { events.push_back("end"); }
    // Runs onWatch between watching and the identity recheck, so a case can change the processes
    // in exactly the window that recordDecision guards.
    bool watchResponsible(int32_t pid) override {
        watched.push_back(pid);
        if (onWatch) onWatch();
        return true;
    }
    bool record(const VerdictCacheKey& key, int32_t pid, uint64_t startTime, bool allow) override {
        entries.push_back({key, pid, startTime, allow});
        return true;
    }

    bool changing = false;
    std::function<void()> onWatch;  // runs as the responsible process is watched
    std::vector<std::string> events;
    std::vector<int32_t> watched;
    std::vector<Entry> entries;
};

// An outbound flow of kPid, recorded by the kernel as it connected (uid 501).
std::shared_ptr<NEFilterSocketFlow> connectedFlow(const std::string& port, int32_t protocol = 6) {
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->identifier = "f";
    flow->sourceAppAuditToken = testing::auditToken(501, kPid);
    flow->direction = kNETrafficDirectionOutbound;
    flow->remoteEndpoint = NWHostEndpoint{"93.184.216.34", port};
    flow->localEndpoint = NWHostEndpoint{"10.0.0.2", "50000"};
    flow->socketProtocol = protocol;
    SocketOwnerRecord record;
    record.credentials.pid = kPid;
    record.credentials.startTime = 1;
    // These values become the cache key's subject; a flow whose record is reset gets no entry.
    record.connectSubject = ConnectSubject{.cgroupId = 5, .inode = 6, .effectiveUid = 501};
    flow->connectRecord = record;
    return flow;
}

struct RecordingCase {
    const char* name;
    std::function<void(std::shared_ptr<NEFilterSocketFlow>&, RecordingVerdictCache&,
                       FakeProcessQueries&)>
        arrange;
    std::string port = "443";                // 443 is allowed, 25 blocked, 80 undecided
    std::optional<bool> recordedAllow = {};  // nothing: no entry
};

std::vector<RecordingCase> recordingCases() {
    auto nothing = [](auto&, auto&, auto&) {};
    return {
        {"an allowed flow is recorded as allowed", nothing, "443", true},
        {"a dropped flow is recorded as blocked", nothing, "25", false},
        {"an undecided flow is never recorded", nothing, "80"},
        {"a flow the kernel did not see connect",
         [](auto& flow, auto&, auto&) { flow->connectRecord.reset(); }},
        {"UDP", [](auto& flow, auto&, auto&) { flow->socketProtocol = 17; }},
        {"a decision taken while a change is under way",
         [](auto&, auto& cache, auto&) { cache.changing = true; }},
        {"the responsible application runs another program before it is watched",
         [](auto&, auto& cache, auto& processes) {
             // kLeader now runs another program, so the recheck's identity no longer matches the
             // descriptor made with /usr/bin/leader.
             cache.onWatch = [&processes] { processes.exec(kLeader, "/usr/bin/other"); };
         }},
        {"the unit gets another responsible process meanwhile",
         [](auto&, auto& cache, auto& processes) {
             // kPid now reports kLeader + 1 as responsible, so the second responsible-PID lookup
             // differs from the watched one.
             cache.onWatch = [&processes] {
                 processes.set(kPid, "/usr/bin/curl", 1, kLeader + 1);
                 processes.set(kLeader + 1, "/usr/bin/leader");
             };
         }},
    };
}

TEST(FilterDataProviderTest, RecordsExactlyTheDecisionsTheKernelMayRepeat) {
    for (const RecordingCase& recordingCase : recordingCases()) {
        SCOPED_TRACE(recordingCase.name);
        FakeProcessQueries processes;
        // kPid's responsible process is kLeader, which runs /usr/bin/leader.
        processes.set(kPid, "/usr/bin/curl", 1, kLeader);
        processes.set(kLeader, "/usr/bin/leader");
        installProcessQueries(&processes);
        RecordingVerdictCache cache;
        FilterState state;
        state.setVerdictCache(&cache);
        state.filterOutbound().set(true);
        state.outboundRulesQueue().sync([&] {
            // The pass rule names the leader's path, not curl's, and the 443 case is allowed by
            // it, so the flow is matched by its responsible process's path. Port 25 is blocked for
            // any path, and port 80 matches no rule.
            state.outboundRules().append(
                {{"path", "/usr/bin/leader"}, {"remotePort", "443"}, {"action", "PASS"}});
            state.outboundRules().append({{"remotePort", "25"}, {"action", "BLOCK"}});
        });
        ScriptedMainApplication app;
        // Port 80 stays undecided, so the failing prompt lets it be paused and then allowed
        // without an answer; it never reaches the cache.
        app.fails = true;
        auto provider = std::make_shared<FilterDataProvider>(app, state);
        testing::RecordingFilterHost host;
        provider->attach(&host);

        std::shared_ptr<NEFilterSocketFlow> flow = connectedFlow(recordingCase.port);
        recordingCase.arrange(flow, cache, processes);
        provider->handleNewFlow(flow);
        // Lets the paused-flow item finish before the host is detached and the next case installs
        // its own processes.
        state.notificationsQueue().sync([] {});
        provider->attach(nullptr);
        installProcessQueries(nullptr);

        if (!recordingCase.recordedAllow) {
            EXPECT_TRUE(cache.entries.empty());
            continue;
        }
        ASSERT_EQ(cache.entries.size(), 1u);
        const RecordingVerdictCache::Entry& entry = cache.entries[0];
        EXPECT_EQ(entry.allow, *recordingCase.recordedAllow);
        EXPECT_EQ(entry.pid, kPid);
        EXPECT_EQ(entry.startTime, 1u);
        EXPECT_EQ(entry.key.generation, 9u);
        EXPECT_EQ(entry.key.subject, *flow->connectRecord->connectSubject);
        EXPECT_EQ(entry.key.remotePort, std::stoi(recordingCase.port));
        // The responsible process is watched, not kPid itself.
        EXPECT_EQ(cache.watched, std::vector<int32_t>{kLeader});
    }
}

TEST(FilterDataProviderTest, EveryChangeIsBracketedForTheKernelsCache) {
    RecordingVerdictCache cache;
    FilterState state;
    state.setVerdictCache(&cache);
    state.changeDecisions(state.outboundRulesQueue(), [&] {
        cache.events.push_back("change");
        state.filterOutbound().set(true);
    });
    // beginChange comes before the change runs inside the queue, and endChange after it returns.
    EXPECT_EQ(cache.events, (std::vector<std::string>{"begin", "change", "end"}));
}

}  // namespace
}  // namespace varnel
