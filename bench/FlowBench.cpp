// Flow-path costs: decideFlow against large rulesets (the matching rule last, and no rule
// matching), building a ruleset's index, the path cache, describeFlow, and the
// LIKE matcher's worst case.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Rulesets are built outside their queue and swapped in, as the intake does.
void installOutbound(FilterState& state, const std::vector<OutboundRule>& rules) {
    OutboundRuleset ruleset(rules);
    state.outboundRulesQueue().sync([&] { std::swap(state.outboundRules(), ruleset); });
}

void installInbound(FilterState& state, std::vector<InboundRule> rules) {
    InboundRuleset ruleset(std::move(rules));
    state.inboundRulesQueue().sync([&] { std::swap(state.inboundRules(), ruleset); });
}

// Every rule but the last concerns another program; the last one decides curl's flows. A flow
// of wget is concerned by no rule at all.
void decideOutbound(benchmark::State& benchState, const std::string& path) {
    FilterState state;
    state.filterOutbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    std::vector<OutboundRule> rules;
    for (size_t i = 0; i + 1 < count; ++i) {
        rules.push_back({{"path", "/opt/app" + std::to_string(i)}, {"action", "BLOCK"}});
    }
    rules.push_back({{"path", "/usr/bin/curl"}, {"action", "PASS"}});
    installOutbound(state, rules);
    FlowDescriptor flow = outboundFlow();
    flow.path = path;
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}

void BM_DecideOutbound(benchmark::State& benchState) {
    decideOutbound(benchState, "/usr/bin/curl");
}
BENCHMARK(BM_DecideOutbound)->Arg(10)->Arg(1000)->Arg(100000);

void BM_DecideOutboundNoMatch(benchmark::State& benchState) {
    decideOutbound(benchState, "/usr/bin/wget");
}
BENCHMARK(BM_DecideOutboundNoMatch)->Arg(10)->Arg(1000)->Arg(100000);

// Outbound rules that use every key combination (uid, remote port, protocol, path), none of
// which concerns the flow but the last.
void BM_DecideOutboundMixedKeys(benchmark::State& benchState) {
    FilterState state;
    state.filterOutbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    std::vector<OutboundRule> rules;
    for (size_t i = 0; i + 1 < count; ++i) {
        OutboundRule rule = {{"path", "/usr/bin/curl" + std::to_string(i)}, {"action", "BLOCK"}};
        if (i % 2 == 0) {
            rule["uid"] = std::to_string(1000 + i % 7);
        }
        if (i % 3 == 0) {
            rule["remotePort"] = std::to_string(i % 1000);
        }
        if (i % 5 == 0) {
            rule["socketProtocol"] = i % 10 == 0 ? "udp" : "tcp";
        }
        rules.push_back(std::move(rule));
    }
    rules.push_back({{"uid", "501"}, {"remotePort", "443"}, {"action", "PASS"}});
    installOutbound(state, rules);
    FlowDescriptor flow = outboundFlow();
    flow.rpath = "/usr/bin/curl-wrapper";
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}
BENCHMARK(BM_DecideOutboundMixedKeys)->Arg(10)->Arg(1000)->Arg(100000);

// Every rule but the last has a wildcard address that the flow's address does not match; the
// last one decides flows to port 8080. A flow to port 8081 is concerned by no rule at all.
void decideInbound(benchmark::State& benchState, const std::string& port) {
    FilterState state;
    state.filterInbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    std::vector<InboundRule> rules;
    for (size_t i = 0; i + 1 < count; ++i) {
        rules.push_back(
            {"svc", false, std::nullopt, "10.*.*." + std::to_string(i % 250), {{1, 65535}}});
    }
    rules.push_back({"web", true, std::nullopt, "93.184.*", {{8080, 8080}}});
    installInbound(state, std::move(rules));
    FlowDescriptor flow = inboundFlow();
    flow.localPort = port;
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}

void BM_DecideInbound(benchmark::State& benchState) { decideInbound(benchState, "8080"); }
BENCHMARK(BM_DecideInbound)->Arg(10)->Arg(1000)->Arg(100000);

void BM_DecideInboundNoMatch(benchmark::State& benchState) { decideInbound(benchState, "8081"); }
BENCHMARK(BM_DecideInboundNoMatch)->Arg(10)->Arg(1000)->Arg(100000);

// Inbound rules of every address kind, on the flow's own port: "any" and "lan" on other
// protocols, literal addresses, and patterns that share the flow's leading text; the last rule
// decides.
void BM_DecideInboundMixed(benchmark::State& benchState) {
    FilterState state;
    state.filterInbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    const std::optional<std::vector<std::string>> udp = std::vector<std::string>{"udp"};
    std::vector<InboundRule> rules;
    for (size_t i = 0; i + 1 < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:
                rules.push_back({"a", false, udp, "any", {{8080, 8080}}});
                break;
            case 1:
                rules.push_back({"l", false, udp, "lan", {{8000, 9000}}});
                break;
            case 2:
                rules.push_back({"h", false, std::nullopt, "93.184.1." + n, {{8080, 8080}}});
                break;
            default:
                rules.push_back({"p", false, std::nullopt, "93.184.2*", {{1, 8079}}});
                break;
        }
    }
    rules.push_back({"web", true, std::nullopt, "93.184.*", {{8080, 8080}}});
    installInbound(state, std::move(rules));
    FlowDescriptor flow = inboundFlow();
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}
BENCHMARK(BM_DecideInboundMixed)->Arg(10)->Arg(1000)->Arg(100000);

// Inbound rules whose patterns the flow's address does not match, found through the literal
// text before their first wildcard ("10.*"), after their last ("*::1"), or through neither
// ("*:1:*", tested one by one: the index's slow case); the last rule decides.
void decideInboundPatterns(benchmark::State& benchState, const std::string& before,
                           const std::string& after) {
    FilterState state;
    state.filterInbound().set(true);
    auto count = static_cast<size_t>(benchState.range(0));
    std::vector<InboundRule> rules;
    for (size_t i = 0; i + 1 < count; ++i) {
        rules.push_back(
            {"svc", false, std::nullopt, before + std::to_string(i) + after, {{1, 65535}}});
    }
    rules.push_back({"web", true, std::nullopt, "93.184.*", {{8080, 8080}}});
    installInbound(state, std::move(rules));
    FlowDescriptor flow = inboundFlow();
    for (auto _ : benchState) {
        benchmark::DoNotOptimize(decideFlow(flow, state));
    }
}

void BM_DecideInboundLeadingWildcards(benchmark::State& benchState) {
    decideInboundPatterns(benchState, "*::", "");
}
BENCHMARK(BM_DecideInboundLeadingWildcards)->Arg(10)->Arg(1000)->Arg(100000);

void BM_DecideInboundUnanchoredPatterns(benchmark::State& benchState) {
    decideInboundPatterns(benchState, "*:", ":*");
}
BENCHMARK(BM_DecideInboundUnanchoredPatterns)->Arg(10)->Arg(1000)->Arg(100000);

// Building a pushed ruleset's index, outside the queue.
void BM_BuildOutboundRuleset(benchmark::State& benchState) {
    std::vector<OutboundRule> rules;
    for (int64_t i = 0; i < benchState.range(0); ++i) {
        rules.push_back({{"path", "/opt/app" + std::to_string(i)}, {"action", "BLOCK"}});
    }
    for (auto _ : benchState) {
        OutboundRuleset ruleset(rules);
        benchmark::DoNotOptimize(ruleset.size());
    }
}
BENCHMARK(BM_BuildOutboundRuleset)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildInboundRuleset(benchmark::State& benchState) {
    std::vector<InboundRule> rules;
    for (int64_t i = 0; i < benchState.range(0); ++i) {
        rules.push_back({"svc",
                         false,
                         std::nullopt,
                         "10.*.*." + std::to_string(i % 250),
                         {{1 + i % 60000, 1 + i % 60000 + 100}}});
    }
    for (auto _ : benchState) {
        InboundRuleset ruleset(rules);
        benchmark::DoNotOptimize(ruleset.size());
    }
}
BENCHMARK(BM_BuildInboundRuleset)->Arg(100000)->Unit(benchmark::kMillisecond);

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
