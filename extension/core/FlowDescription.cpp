/*
 * Turns a platform flow into a plain FlowDescriptor. The process identity is requested first. The
 * flow must then be a socket flow with a host remote endpoint, or no descriptor is returned. The
 * direction becomes decimal text, and the addresses and ports are copied as given. The protocol
 * number is looked up in the name table, defaults to "tcp" when unlisted, and is lower-cased.
 * isLAN is worked out from the remote address text. The one-argument overload supplies
 * identifyProcess as the identifier.
 */
#include "core/FlowDescription.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "support/ProtocolNames.h"
#include "support/TypeExtensions.h"

namespace varnel {

namespace {

// Returns null for an absent endpoint and for an endpoint of any other kind.
const NWHostEndpoint* hostEndpoint(const std::optional<NWEndpoint>& endpoint) {
    return endpoint ? std::get_if<NWHostEndpoint>(&*endpoint) : nullptr;
}

// Each char is passed to tolower as unsigned char, because a negative char value would be invalid
// input for tolower.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

std::optional<FlowDescriptor> describeFlow(const NEFilterFlow& flow,
                                           const IdentifyProcess& identify) {
    // Identity is requested before the socket check. So a plain flow with a malformed token is
    // still identified, and its error is logged.
    std::optional<ProcessIdentity> identity = identify(flow.sourceAppAuditToken);
    if (!identity) {
        return std::nullopt;
    }
    const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(&flow);
    const NWHostEndpoint* remote = socketFlow ? hostEndpoint(socketFlow->remoteEndpoint) : nullptr;
    if (remote == nullptr) {
        return std::nullopt;
    }
    FlowDescriptor descriptor;
    descriptor.path = identity->path;
    descriptor.uid = identity->uid;
    descriptor.rpath = identity->rpath;
    descriptor.direction = std::to_string(flow.direction);
    descriptor.remoteAddress = remote->hostname;
    // A missing local endpoint, or one of another kind, leaves localPort empty without rejecting
    // the flow.
    if (const NWHostEndpoint* local = hostEndpoint(socketFlow->localEndpoint)) {
        descriptor.localPort = local->port;
    }
    descriptor.remotePort = remote->port;
    descriptor.socketProtocol =
        lowered(protocolNames()[socketFlow->socketProtocol].value_or("tcp"));
    // The address text keeps any scope suffix. For example, "fe80::1%eth0" is judged LAN.
    descriptor.isLAN = isLANAddress(descriptor.remoteAddress);
    return descriptor;
}

std::optional<FlowDescriptor> describeFlow(const NEFilterFlow& flow) {
    return describeFlow(flow, [](const AuditToken& token) { return identifyProcess(token); });
}

}  // namespace varnel
