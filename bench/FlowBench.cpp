// Flow-path costs: decideFlow against large rulesets, the path cache, describeFlow, and the
// LIKE matcher's worst case.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/CoreTestSupport.h"
#include "core/FlowDecision.h"
#include "core/FlowDescription.h"
#include "identity/ProcessInfo.h"
#include "platform/process/LinuxProcessQueries.h"
#include "rules/PatternMatching.h"

namespace varnel {
namespace {

using testing::inboundFlow;
using testing::outboundFlow;

// Every rule but the last concerns another program; the last one decides the flow.
void BM_DecideOutbound(benchmark::State& benchState) {
    FilterState state;
    state.filterOutbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    state.outboundRulesQueue().sync([&] {
        for (size_t i = 0; i + 1 < count; ++i) {
            state.outboundRules().push_back(
                {{"path", "/opt/app" + std::to_string(i)}, {"action", "BLOCK"}});
        }
        state.outboundRules().push_back({{"path", "/usr/bin/curl"}, {"action", "PASS"}});
    });
    FlowDescriptor flow = outboundFlow();
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}
BENCHMARK(BM_DecideOutbound)->Arg(10)->Arg(1000)->Arg(100000);

// Every rule but the last has a wildcard address that the flow's address does not match.
void BM_DecideInbound(benchmark::State& benchState) {
    FilterState state;
    state.filterInbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    state.inboundRulesQueue().sync([&] {
        for (size_t i = 0; i + 1 < count; ++i) {
            state.inboundRules().push_back(
                {"svc", false, std::nullopt, "10.*.*." + std::to_string(i % 250), {{1, 65535}}});
        }
        state.inboundRules().push_back({"web", true, std::nullopt, "93.184.*", {{8080, 8080}}});
    });
    FlowDescriptor flow = inboundFlow();
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}
BENCHMARK(BM_DecideInbound)->Arg(10)->Arg(1000)->Arg(100000);

// A process table of fixed answers, so the cache is measured, not /proc.
class FixedQueries final : public ProcessQueries {
  public:
    std::optional<std::string> executablePath(int32_t) override { return "/usr/bin/curl"; }
    std::optional<ProcessInstance> processInstance(int32_t) override {
        return ProcessInstance{1, {}};
    }
    std::optional<int32_t> responsiblePid(int32_t pid, int*) override { return pid; }
};

void BM_PathForPIDHit(benchmark::State& benchState) {
    FixedQueries queries;
    PidPathCache cache(queries);
    cache.pathForPID(42);
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(cache.pathForPID(42));
    }
}
BENCHMARK(BM_PathForPIDHit);

// A miss: the path of this process read from /proc each time, because every call sees a new
// process instance, as after pid reuse.
class NewInstanceEachCall final : public ProcessQueries {
  public:
    std::optional<std::string> executablePath(int32_t pid) override {
        return linux_.executablePath(pid);
    }
    std::optional<ProcessInstance> processInstance(int32_t) override {
        return ProcessInstance{instance, {}};
    }
    std::optional<int32_t> responsiblePid(int32_t pid, int*) override { return pid; }
    uint64_t instance = 0;

  private:
    LinuxProcessQueries linux_;
};

void BM_PathForPIDMiss(benchmark::State& benchState) {
    NewInstanceEachCall queries;
    PidPathCache cache(queries);
    auto self = static_cast<int32_t>(getpid());
    for (auto _ : benchState) {
        ++queries.instance;
        benchmark::DoNotOptimize(cache.pathForPID(self));
    }
}
BENCHMARK(BM_PathForPIDMiss);

void BM_DescribeFlow(benchmark::State& benchState) {
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->sourceAppAuditToken = std::vector<uint8_t>(32, 0);
    flow->direction = 2;
    flow->remoteEndpoint = NWHostEndpoint{"192.168.1.20", "443"};
    flow->localEndpoint = NWHostEndpoint{"192.168.1.2", "50000"};
    flow->socketProtocol = 6;
    ProcessIdentity identity{"/usr/bin/curl", "501", "/usr/bin/bash"};
    IdentifyProcess identify = [&](const AuditToken&) { return std::optional(identity); };
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(describeFlow(*flow, identify));
    }
}
BENCHMARK(BM_DescribeFlow);

void BM_LikePatternWorstCase(benchmark::State& benchState) {
    std::string text(10000, 'a');
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(matchesLikePattern(text, "*a*a*a*a*a*a*a*b"));
    }
}
BENCHMARK(BM_LikePatternWorstCase);

}  // namespace
}  // namespace varnel
