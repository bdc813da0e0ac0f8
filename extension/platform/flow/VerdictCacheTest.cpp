/*
 * Checks which socket flows makeVerdictCacheKey turns into a key and what that key holds. A table
 * of FlowCase rows builds flows from a direction, protocol, address text, port text and uid text,
 * plus whether the owner was recorded at connect. A row with no expected address must give no key.
 * Any other row must give its 16 address bytes and port, with TCP as the protocol, generation 42
 * and kSubject carried over unchanged. A second test covers a flow with no connect record and one
 * whose remote endpoint is not a host endpoint.
 */
#include "platform/flow/VerdictCache.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

// The subject every connected row records; its effectiveUid of 1000 equals the default uid text
// "1000", so the rows that change only the uid text test the uid check alone.
constexpr ConnectSubject kSubject{.cgroupId = 7001,
                                  .kernelDevice = (8u << 20) | 1,
                                  .inode = 4242,
                                  .dentry = 0xffff888000001000,
                                  .mount = 0xffff888000002000,
                                  .mountNamespace = 4026531841,
                                  .effectiveUid = 1000};

// One row. The defaults describe an outbound TCP flow, judged with uid "1000", whose owner was
// recorded, so each row names only what it changes.
struct FlowCase {
    const char* name;
    int64_t direction = kNETrafficDirectionOutbound;
    int32_t protocol = IPPROTO_TCP;
    std::string address = {};
    std::string port = {};
    std::string uid = "1000";
    bool connected = true;  // the owner was recorded as it connected
    // The key's address as 16 bytes; empty: no key.
    std::vector<uint8_t> expectedAddress = {};
    uint16_t expectedPort = 0;
};

// IPv4-mapped IPv6 bytes: ten zeros, two 0xff, then the four octets; mapped(10, 200, 0, 2) ends in
// 0xff, 0xff, 10, 200, 0, 2.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// Sixteen bytes, all zero but the first two and the last; lastByte(0x20, 0x01, 5) is the byte form
// of 2001::5.
std::vector<uint8_t> lastByte(uint8_t first, uint8_t second, uint8_t last) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = first;
    bytes[1] = second;
    bytes[15] = last;
    return bytes;
}

std::vector<FlowCase> flowCases() {
    // ::1 as bytes: fifteen zeros, then 1.
    std::vector<uint8_t> loopback6(16, 0);
    loopback6[15] = 1;
    return {
        {.name = "IPv4 is mapped into IPv6",
         .address = "10.200.0.2",
         .port = "8080",
         .expectedAddress = mapped(10, 200, 0, 2),
         .expectedPort = 8080},
        {.name = "an IPv4-mapped IPv6 text keys as its IPv4 address does",
         .address = "::ffff:10.200.0.2",
         .port = "8080",
         .expectedAddress = mapped(10, 200, 0, 2),
         .expectedPort = 8080},
        {.name = "IPv6 global address",
         .address = "2001::5",
         .port = "443",
         .expectedAddress = lastByte(0x20, 0x01, 5),
         .expectedPort = 443},
        {.name = "IPv4 loopback is keyed (its connect sees the same address)",
         .address = "127.0.0.1",
         .port = "53",
         .expectedAddress = mapped(127, 0, 0, 1),
         .expectedPort = 53},
        {.name = "unscoped IPv6 loopback",
         .address = "::1",
         .port = "65535",
         .expectedAddress = loopback6,
         .expectedPort = 65535},
        {.name = "scoped IPv6 loopback: the scope is the packet's",
         .address = "::1%lo",
         .port = "80"},
        {.name = "scoped link-local", .address = "fe80::1%eth0", .port = "80"},
        {.name = "a name, not an address", .address = "example.org", .port = "80"},
        {.name = "inbound",
         .direction = kNETrafficDirectionInbound,
         .address = "10.0.0.1",
         .port = "80"},
        {.name = "UDP", .protocol = IPPROTO_UDP, .address = "10.0.0.1", .port = "53"},
        {.name = "owner not recorded at connect",
         .address = "10.0.0.1",
         .port = "80",
         .connected = false},
        {.name = "judged with another uid than the connect's",
         .address = "10.0.0.1",
         .port = "80",
         .uid = "0"},
        {.name = "uid text that is not exactly the number",
         .address = "10.0.0.1",
         .port = "80",
         .uid = "01000"},
        {.name = "port zero", .address = "10.0.0.1", .port = "0"},
        {.name = "port out of range", .address = "10.0.0.1", .port = "65536"},
        {.name = "port with a sign", .address = "10.0.0.1", .port = "+80"},
    };
}

// Every row is tried with generation 42. A row without expected bytes must give no key; every
// other row must give a key whose fields all match the row.
TEST(VerdictCacheKeyTest, KeysExactlyTheFlowsTheConnectHookCanAnswer) {
    for (const FlowCase& flowCase : flowCases()) {
        SCOPED_TRACE(flowCase.name);
        NEFilterSocketFlow flow;
        flow.direction = flowCase.direction;
        flow.socketProtocol = flowCase.protocol;
        flow.remoteEndpoint = NWHostEndpoint{flowCase.address, flowCase.port};
        SocketOwnerRecord record;
        if (flowCase.connected) record.connectSubject = kSubject;
        // A record is attached even when it holds no connectSubject, so the "owner not recorded"
        // row differs from the keyed rows only by the missing subject.
        flow.connectRecord = record;

        std::optional<VerdictCacheKey> key = makeVerdictCacheKey(flow, flowCase.uid, 42);
        if (flowCase.expectedAddress.empty()) {
            EXPECT_FALSE(key.has_value());
            continue;
        }
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(std::vector<uint8_t>(key->remoteAddress.begin(), key->remoteAddress.end()),
                  flowCase.expectedAddress);
        EXPECT_EQ(key->remotePort, flowCase.expectedPort);
        EXPECT_EQ(key->protocol, IPPROTO_TCP);
        EXPECT_EQ(key->generation, 42u);
        EXPECT_EQ(key->subject, kSubject);
    }
}

// First the flow has no connectRecord at all, then a record with a subject but a remote endpoint
// that is not a host endpoint; neither may give a key.
TEST(VerdictCacheKeyTest, NoKeyWithoutTheKernelsRecordOrARemoteHost) {
    NEFilterSocketFlow flow;
    flow.direction = kNETrafficDirectionOutbound;
    flow.socketProtocol = IPPROTO_TCP;
    flow.remoteEndpoint = NWHostEndpoint{"10.0.0.1", "80"};
    EXPECT_FALSE(makeVerdictCacheKey(flow, "1000", 1).has_value());
    SocketOwnerRecord record;
    record.connectSubject = kSubject;
    flow.connectRecord = record;
    flow.remoteEndpoint = NWOtherEndpoint{};
    EXPECT_FALSE(makeVerdictCacheKey(flow, "1000", 1).has_value());
}

}  // namespace
}  // namespace varnel
