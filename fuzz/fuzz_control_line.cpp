// One control-channel line as the extension reads it: classified, then dispatched to the
// extension's ProviderCommunication object over a fresh filter state. The call's params also
// go through the prompt's two readers, with their round trips checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "control/IPCConnection.h"
#include "control/WireTypes.h"
#include "platform/transport/XPCConnection.h"
#include "platform/transport/XPCMessage.h"

using namespace varnel;
using fuzzing::require;
using nlohmann::json;

namespace {

// Whatever a reader accepts must survive a round trip. Encoding the result and reading it back
// must give an equal flow or reply.
void checkPromptReaders(const json& values) {
    if (auto flow = flowFromPromptParams(values, nullptr)) {
        auto again = flowFromPromptParams(json(promptParams(*flow)), nullptr);
        require(again && *again == *flow, "prompt params survive a round trip");
    }
    if (auto reply = promptReplyFromResult(values, nullptr)) {
        auto again = promptReplyFromResult(json(promptResult(*reply)), nullptr);
        require(again && *again == *reply, "prompt reply survives a round trip");
    }
}

// A refused call changes nothing: the state is still the initial one.
bool isInitial(FilterState& state) {
    // Each rule list is read inside its own queue's sync, never directly.
    const bool rulesEmpty = state.inboundRulesQueue().sync([&] {
        return state.inboundRules().empty();
    }) && state.outboundRulesQueue().sync([&] { return state.outboundRules().empty(); });
    // Initial means no rules in either direction, both filter switches off, and all six options
    // on.
    return rulesEmpty && !state.filterInbound().get() && !state.filterOutbound().get() &&
           state.dnsOption().get() && state.rootOption().get() && state.lanOption().get() &&
           state.systemOption().get() && state.rapportdOption().get() &&
           state.dynportsOption().get();
}

// Only inbound rules carry port ranges checked here.
void checkRulesets(FilterState& state) {
    state.inboundRulesQueue().sync([&] {
        for (const InboundRule& rule : state.inboundRules()) {
            for (const PortRange& range : rule.localPorts) {
                require(1 <= range.lower && range.lower <= range.upper && range.upper <= 65535,
                        "an inbound rule's port ranges lie within 1...65535");
            }
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLogs();
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const XPCIncomingLine incoming = classifyControlLine(line);
    using Kind = XPCIncomingLine::Kind;
    // Only calls reach dispatch. A reply's result still goes through both prompt readers.
    switch (incoming.kind) {
        case Kind::notJSON:
        case Kind::notJSONRPC:
        case Kind::neitherCallNorReply:
            return 0;
        case Kind::malformedCall:
            require(!incoming.why.empty(), "a malformed call says why");
            return 0;
        case Kind::reply:
            require(incoming.message.contains("id"), "a reply has an id");
            if (incoming.message.contains("result")) {
                checkPromptReaders(incoming.message["result"]);
            }
            return 0;
        case Kind::call:
            break;
    }
    require(incoming.params.is_array(), "a call's params are an array");
    checkPromptReaders(incoming.params);

    // The state is fresh for every input, so isInitial measures this one call alone.
    FilterState state;
    IPCConnection endpoint(state);
    const XPCDispatchOutcome outcome = dispatchControlCall(
        endpoint.exportedObject().get(), incoming.method, incoming.params, XPCReply());
    // Any code other than success, method-not-found or invalid-params aborts as a finding.
    require(outcome.code == 0 || outcome.code == kXPCMethodNotFound ||
                outcome.code == kXPCInvalidParams,
            "the provider's handlers refuse bad params without an internal error");
    if (outcome.code != 0) {
        require(isInitial(state), "a refused call changes nothing");
    }
    // Ranges are checked after successful calls as well, since only a success could add rules.
    checkRulesets(state);
    return 0;
}
