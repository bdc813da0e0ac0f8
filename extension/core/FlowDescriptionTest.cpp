#include "core/FlowDescription.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "identity/IdentityTestSupport.h"
#include "platform/dispatch/PlatformTestSupport.h"

namespace varnel {
namespace {

// The fields are path, uid and rpath, in that order, matching the first three descriptor fields.
const ProcessIdentity kCurl{"/usr/bin/curl", "501", "/opt/Term/term"};

// Every flow with a token belongs to kCurl.
std::optional<ProcessIdentity> knownProcess(const AuditToken& token) {
    // A reset token reads false. So the NoToken case gets no identity and therefore no descriptor.
    return token ? std::optional(kCurl) : std::nullopt;
}

// The local endpoint is always port 50000. Every expected descriptor has localPort "50000" unless
// its case removes or replaces that endpoint.
std::shared_ptr<NEFilterSocketFlow> socketFlow(int64_t direction, const char* host,
                                               const char* port, int32_t protocol) {
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->sourceAppAuditToken = testing::auditToken(501, 4242);
    flow->direction = direction;
    flow->remoteEndpoint = NWHostEndpoint{host, port};
    flow->localEndpoint = NWHostEndpoint{"10.0.0.2", "50000"};
    flow->socketProtocol = protocol;
    return flow;
}

struct DescribeCase {
    const char* name;
    std::shared_ptr<NEFilterFlow> flow;
    std::optional<FlowDescriptor> expected;
};

std::vector<DescribeCase> describeCases() {
    // Each copy starts as the OutboundTcp flow and then loses or replaces one part, so each case
    // differs from a good flow in one way.
    auto noLocal = socketFlow(2, "93.184.216.34", "443", 6);
    noLocal->localEndpoint.reset();
    auto otherLocal = socketFlow(2, "93.184.216.34", "443", 6);
    otherLocal->localEndpoint = NWOtherEndpoint{};
    auto otherRemote = socketFlow(2, "93.184.216.34", "443", 6);
    otherRemote->remoteEndpoint = NWOtherEndpoint{};
    auto noRemote = socketFlow(2, "93.184.216.34", "443", 6);
    noRemote->remoteEndpoint.reset();
    auto noToken = socketFlow(2, "93.184.216.34", "443", 6);
    noToken->sourceAppAuditToken.reset();
    // This is a base flow, not a socket flow, so the dynamic_cast in describeFlow fails even
    // though it has a token.
    auto notSocket = std::make_shared<NEFilterFlow>();
    notSocket->sourceAppAuditToken = testing::auditToken(501, 4242);
    notSocket->direction = 2;

    // The arguments follow FlowDescriptor's field order after the three identity fields taken from
    // kCurl.
    auto descriptor = [](const char* direction, const char* address,
                         std::optional<std::string> localPort, const char* remotePort,
                         const char* protocol, bool isLAN) {
        return FlowDescriptor{kCurl.path, kCurl.uid,  kCurl.rpath, direction, address,
                              localPort,  remotePort, protocol,    isLAN};
    };
    // The ScopedAddress case shows that direction 0, the remote port "0443" and the "%eth0" suffix
    // are all copied as text, not normalised.
    return {
        {"OutboundTcp", socketFlow(2, "93.184.216.34", "443", 6),
         descriptor("2", "93.184.216.34", "50000", "443", "tcp", false)},
        {"Udp", socketFlow(2, "8.8.8.8", "53", 17),
         descriptor("2", "8.8.8.8", "50000", "53", "udp", false)},
        {"Icmp", socketFlow(2, "8.8.8.8", "0", 1),
         descriptor("2", "8.8.8.8", "50000", "0", "icmp", false)},
        {"UnlistedProtocolIsTcp", socketFlow(2, "8.8.8.8", "1", 253),
         descriptor("2", "8.8.8.8", "50000", "1", "tcp", false)},
        {"LanAddressInbound", socketFlow(1, "192.168.0.7", "51000", 6),
         descriptor("1", "192.168.0.7", "50000", "51000", "tcp", true)},
        {"ScopedAddressKeptAsGiven", socketFlow(0, "fe80::1%eth0", "0443", 6),
         descriptor("0", "fe80::1%eth0", "50000", "0443", "tcp", true)},
        {"NoLocalEndpoint", noLocal,
         descriptor("2", "93.184.216.34", std::nullopt, "443", "tcp", false)},
        {"LocalEndpointOfOtherKind", otherLocal,
         descriptor("2", "93.184.216.34", std::nullopt, "443", "tcp", false)},
        {"RemoteEndpointOfOtherKind", otherRemote, std::nullopt},
        {"NoRemoteEndpoint", noRemote, std::nullopt},
        {"NoToken", noToken, std::nullopt},
        {"NotASocketFlow", notSocket, std::nullopt},
    };
}

class DescribeFlowTest : public ::testing::TestWithParam<DescribeCase> {};

// The comparison relies on FlowDescriptor's defaulted operator==, so all nine fields and the empty
// result must match.
TEST_P(DescribeFlowTest, BuildsTheNineFieldsOrNothing) {
    EXPECT_EQ(describeFlow(*GetParam().flow, knownProcess), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Flows, DescribeFlowTest, ::testing::ValuesIn(describeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The extra argument to auditToken gives a token that identifyProcess reports as malformed.
// Exactly one error line must appear, even though this flow would be rejected anyway as not being
// a socket flow.
TEST(DescribeFlowIdentityTest, MalformedTokenLogsOnceEvenForAFlowThatIsNoSocketFlow) {
    testing::FakeProcessQueries queries;
    // The fake answers queries for pid 4242, the pid in the flow's token.
    queries.set(4242, "/usr/bin/curl");
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    auto identify = [&](const AuditToken& token) {
        return identifyProcess(token, responsible, cache);
    };
    NEFilterFlow flow;
    flow.sourceAppAuditToken = testing::auditToken(501, 4242, 31);
    // The capture starts here, so only lines logged by describeFlow are counted.
    testing::ScopedLogCapture logs;
    EXPECT_FALSE(describeFlow(flow, identify));
    EXPECT_EQ(logs.system.lines(), std::vector<std::string>{"ERROR: malformed audittoken"});
}

}  // namespace
}  // namespace varnel
