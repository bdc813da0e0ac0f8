// Trace lines through the replay's parser, flows decided by the real provider with both
// switches on and no main application: every undecided flow is paused and later resumed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "core/FilterDataProvider.h"
#include "core/FilterState.h"
#include "identity/ProcessInfo.h"
#include "identity/XPCInfo.h"
#include "platform/flow/TraceFlowSource.h"

using namespace varnel;
using fuzzing::require;
using nlohmann::json;

namespace {

// Both methods return false, so no flow is ever put to a user or relayed. Every undecided flow
// falls to the provider's own handling.
class AbsentMainApplication final : public UserPrompt {
  public:
    bool askUser(const FlowDescriptor&, const PromptReplyHandler&) override { return false; }
    bool relayOutboundAnswer(const OutboundRule&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLogs();
    AbsentMainApplication prompt;
    FilterState state;
    // Each switch is set inside its own queue's sync, the way the state's rule data is read.
    state.inboundRulesQueue().sync([&] { state.filterInbound().set(true); });
    state.outboundRulesQueue().sync([&] { state.filterOutbound().set(true); });

    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream answers;
    std::ostringstream diagnostics;
    TraceFlowSource source(input, answers, diagnostics, false);
    // Process identity is resolved from the trace's own process table, not from the running
    // system.
    XPCInfo responsible(source.processTable());
    PidPathCache cache(source.processTable());
    IdentifyProcess identify = [&](const AuditToken& token) {
        return identifyProcess(token, responsible, cache);
    };
    // run receives a factory, so the provider is built by the source.
    const int status =
        source.run([&] { return std::make_shared<FilterDataProvider>(prompt, state, identify); });
    require(status == 0, "a replay without --stay ends with 0");

    // Every answer is one JSON object; each pause is followed by exactly one resume.
    std::map<std::string, int> open;
    std::istringstream lines(answers.str());
    for (std::string line; std::getline(lines, line);) {
        // Parsing does not throw. A malformed line becomes a discarded value and fails the
        // is_object check.
        const json answer = json::parse(line, nullptr, false);
        require(answer.is_object() && answer.contains("flow") && answer["flow"].is_string(),
                "an answer names its flow");
        const std::string id = answer["flow"].get<std::string>();
        if (answer.contains("verdict")) {
            const json& verdict = answer["verdict"];
            require(verdict == "allow" || verdict == "drop" || verdict == "pause",
                    "a verdict is allow, drop or pause");
            // Each pause adds one to the flow's open count; allow and drop leave it unchanged.
            open[id] += verdict == "pause" ? 1 : 0;
        } else {
            require(answer.contains("resume") && answer["resume"] == "allow",
                    "a paused flow without a main application is resumed with allow");
            // The count is decremented before the check, so a resume without an open pause makes
            // it -1 and aborts.
            require(--open[id] >= 0, "no resume without its pause");
        }
    }
    // Once all answers are read, each flow's pauses must all have been resumed.
    for (const auto& [id, count] : open) {
        require(count == 0, "every paused flow was resumed");
    }
    return 0;
}
