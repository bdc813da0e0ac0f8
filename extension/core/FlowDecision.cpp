/*
 * Decides a verdict for a described flow in order. The direction text picks inbound or outbound.
 * If that direction's switch is off, the flow is allowed. Then fixed exemptions and enabled
 * options can allow it. Anything left goes to that direction's ruleset, which is matched inside
 * its queue. Only that match can return drop or no verdict. Inbound flows whose protocol is not
 * tcp or udp are allowed before any exemption is checked.
 */
#include "core/FlowDecision.h"

#include <array>
#include <string_view>

#include "support/BuiltinProcessLists.h"
#include "support/TypeExtensions.h"

namespace varnel {

namespace {

constexpr std::string_view kInbound = "1";
constexpr std::string_view kOutbound = "2";
constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";
// Only the scoped form counts as loopback. For example, "::1%lo0" matches, but bare "::1" does not
// and goes on to the rules.
constexpr std::string_view kScopedLoopbackIPv6Prefix = "::1%";
// This exemption applies to inbound flows only. An outbound flow to this address is allowed only
// through the LAN option.
constexpr std::string_view kInboundExemptAddress = "fe80::1";
constexpr std::string_view kRapportdPath = "/usr/libexec/rapportd";
constexpr int64_t kFirstDynamicPort = 49152;
// Ports are compared as text, so "053" is not a DNS port.
constexpr std::array<std::string_view, 4> kDnsPorts = {"53", "5353", "67", "68"};
// The uid is compared exactly as text, so "00" does not count as root.
constexpr std::string_view kRootUid = "0";

bool isLoopback(std::string_view address) {
    return address == kLoopbackIPv4 || address.starts_with(kScopedLoopbackIPv6Prefix);
}

OptionalVerdict decideInbound(const FlowDescriptor& flow, FilterState& state) {
    if (!state.filterInbound().get()) {
        return Verdict::allow;
    }
    // An absent protocol becomes an empty view. That is neither tcp nor udp, so the flow is
    // allowed at the next step.
    std::string_view protocol =
        flow.socketProtocol ? std::string_view(*flow.socketProtocol) : std::string_view();
    if (protocol != "tcp" && protocol != "udp") {
        return Verdict::allow;
    }
    if (isLoopback(flow.remoteAddress) || flow.remoteAddress == kInboundExemptAddress) {
        return Verdict::allow;
    }
    if (state.rapportdOption().get() && flow.path == kRapportdPath) {
        return Verdict::allow;
    }
    // toInt gives nothing for text such as "6o000", so that flow goes on to the rules. Port 49152
    // is exempt, and 49151 goes to the rules.
    if (state.dynportsOption().get() && flow.localPort) {
        std::optional<int64_t> port = toInt(*flow.localPort);
        if (port && *port >= kFirstDynamicPort) {
            return Verdict::allow;
        }
    }
    // sync blocks until the match has run on the inbound queue and then returns its verdict, which
    // may be none.
    return state.inboundRulesQueue().sync([&] { return state.inboundRules().match(flow); });
}

OptionalVerdict decideOutbound(const FlowDescriptor& flow, FilterState& state) {
    if (!state.filterOutbound().get()) {
        return Verdict::allow;
    }
    if (isLoopback(flow.remoteAddress)) {
        return Verdict::allow;
    }
    // This step is skipped when the remote port is absent.
    if (state.dnsOption().get() && flow.remotePort) {
        for (std::string_view port : kDnsPorts) {
            if (*flow.remotePort == port) {
                return Verdict::allow;
            }
        }
    }
    if (state.lanOption().get() && flow.isLAN) {
        return Verdict::allow;
    }
    if (state.rootOption().get() && flow.uid == kRootUid) {
        return Verdict::allow;
    }
    // Membership is by exact path, so "/usr/sbin/ocspdx" is not a listed daemon.
    if (state.systemOption().get() && systemDaemonPaths().contains(flow.path)) {
        return Verdict::allow;
    }
    return state.outboundRulesQueue().sync([&] { return state.outboundRules().match(flow); });
}

}  // namespace

// Any other direction text, such as "0", returns no verdict before either switch is read. So a
// flow with neither direction stays undecided even with both switches off.
OptionalVerdict decideFlow(const FlowDescriptor& flow, FilterState& state) {
    if (flow.direction == kInbound) {
        return decideInbound(flow, state);
    }
    if (flow.direction == kOutbound) {
        return decideOutbound(flow, state);
    }
    return std::nullopt;
}

}  // namespace varnel
