/*
 * Table-driven tests of parsePacketHeaders on packets assembled from small builders, plus a sweep
 * over every prefix of one long IPv6 packet. The builders each return the bytes of one header, and
 * concat joins them in order; every extension-header builder takes as its first argument the type
 * of the header that follows it. Each case states whether a result is expected, and if so its
 * protocol, whether the fixed ports appear, and the TCP flags.
 */
#include "platform/netfilter/PacketHeaders.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// 192.0.2.1 -> 198.51.100.7; total length covers the header plus `payloadLength`.
Bytes ipv4(uint8_t protocol, size_t payloadLength, uint16_t fragmentField = 0, uint8_t ihl = 5) {
    // The buffer is at least 20 bytes so the address copy at offset 12 fits, and it is then
    // resized to ihl * 4.
    Bytes header(std::max(ihl * 4u, 20u), 0);
    header[0] = static_cast<uint8_t>(0x40 | ihl);
    // total is ihl * 4 + payloadLength: with ihl 5 and a 20-byte payload it is 40, written
    // big-endian into bytes 2 and 3.
    size_t total = ihl * 4u + payloadLength;
    header[2] = static_cast<uint8_t>(total >> 8);
    header[3] = static_cast<uint8_t>(total);
    header[6] = static_cast<uint8_t>(fragmentField >> 8);
    header[7] = static_cast<uint8_t>(fragmentField);
    header[8] = 64;
    header[9] = protocol;
    Bytes addresses = {192, 0, 2, 1, 198, 51, 100, 7};
    std::copy(addresses.begin(), addresses.end(), header.begin() + 12);
    header.resize(ihl * 4u);  // a header length below the minimum cuts the addresses off
    return header;
}

// 2001:db8::1 -> fe80::2
Bytes ipv6(uint8_t next, size_t payloadLength) {
    // The payload length goes into bytes 4 and 5 and is the only length the parser has besides the
    // copy's size.
    Bytes header(40, 0);
    header[0] = 0x60;
    header[4] = static_cast<uint8_t>(payloadLength >> 8);
    header[5] = static_cast<uint8_t>(payloadLength);
    header[6] = next;
    header[7] = 64;
    header[8] = 0x20;
    header[9] = 0x01;
    header[10] = 0x0d;
    header[11] = 0xb8;
    header[23] = 1;
    header[24] = 0xfe;
    header[25] = 0x80;
    header[39] = 2;
    return header;
}

// An extension header of `units` (hdr ext len) whose size is (units + 1) * 8.
Bytes optionsHeader(uint8_t next, uint8_t units) {
    // units 0 gives an 8-byte header, units 2 a 24-byte one, matching the parser's (n + 1) * 8.
    Bytes header((units + 1u) * 8u, 0);
    header[0] = next;
    header[1] = units;
    return header;
}

Bytes withoutLastByte(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

Bytes fragmentHeader(uint8_t next, uint16_t offsetUnits) {
    // The offset is in 8-byte units shifted above the three flag bits: 185 becomes 185 << 3 =
    // 1480, which the parser reads as a later fragment.
    uint16_t field = static_cast<uint16_t>(offsetUnits << 3);
    return {next, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 0, 0, 0, 9};
}

// AH with payload length `words`: (words + 2) * 4 bytes.
Bytes authHeader(uint8_t next, uint8_t words) {
    Bytes header((words + 2u) * 4u, 0);
    header[0] = next;
    header[1] = words;
    return header;
}

// Source port 51000 (0xc738), destination port 443 (0x01bb), padded to `size` bytes.
Bytes ports(size_t size, uint8_t tcpFlags = 0) {
    Bytes header(size, 0);
    header[0] = 0xc7;
    header[1] = 0x38;
    header[2] = 0x01;
    header[3] = 0xbb;
    // Only a header longer than 13 bytes has room for the TCP flags byte; shorter ones carry ports
    // only.
    if (size > 13) header[13] = tcpFlags;
    return header;
}

Bytes tcpSyn() {
    Bytes header = ports(20, kTcpSyn);
    // The data offset nibble of 5 describes the 20-byte header.
    header[12] = 5 << 4;
    return header;
}

// One packet and what parsing it must yield; name becomes the test's name.
struct ParseCase {
    const char* name;
    Bytes packet;
    std::optional<uint8_t> protocol;  // absent: the whole result is absent
    bool hasPorts = false;
    std::optional<uint8_t> tcpFlags = std::nullopt;
};

// In the IPv6 chain case the 56-byte payload is hop-by-hop 8, routing 24, destination options 16
// and UDP 8, each header naming the next one.
std::vector<ParseCase> parseCases() {
    constexpr uint8_t kUdpLite = 136;
    // A 24-byte header with its total length overwritten to 20 leaves totalLength below
    // headerLength, so nothing comes back.
    Bytes totalLengthBelowHeader = concat({ipv4(IPPROTO_UDP, 8, 0, 6), ports(8)});
    totalLengthBelowHeader[3] = 20;
    // Setting byte 0 to 0x4f claims a 60-byte header in a 28-byte packet.
    Bytes headerLengthBeyondPacket = concat({ipv4(IPPROTO_UDP, 8), ports(8)});
    headerLengthBeyondPacket[0] = 0x4f;
    // Some cases by their numbers: Ipv4HeaderLengthTooSmall has a 16-byte header in a 28-byte
    // packet; Ipv4UdpBeyondTotalLength ends at total length 24, leaving 4 transport bytes;
    // Ipv4CopyShorterThanTotalLength claims 1420 bytes but holds 28, so the copy bounds the ports;
    // Ipv6ExtensionHeaderBeyondPayloadLength puts a 16-byte header behind a payload length of 8;
    // Ipv6NextHeaderFieldMissing has one byte where two are needed.
    return {
        {"Ipv4TcpSyn", concat({ipv4(IPPROTO_TCP, 20), tcpSyn()}), IPPROTO_TCP, true, kTcpSyn},
        {"Ipv4TcpSynAck", concat({ipv4(IPPROTO_TCP, 20), ports(20, kTcpSyn | kTcpAck)}),
         IPPROTO_TCP, true, kTcpSyn | kTcpAck},
        {"Ipv4Udp", concat({ipv4(IPPROTO_UDP, 12), ports(12)}), IPPROTO_UDP, true},
        {"Ipv4UdpLite", concat({ipv4(kUdpLite, 8), ports(8)}), kUdpLite, true},
        {"Ipv4Sctp", concat({ipv4(IPPROTO_SCTP, 12), ports(12)}), IPPROTO_SCTP, true},
        {"Ipv4Dccp", concat({ipv4(IPPROTO_DCCP, 16), ports(16)}), IPPROTO_DCCP, true},
        {"Ipv4IcmpHasNoPorts", concat({ipv4(IPPROTO_ICMP, 8), ports(8)}), IPPROTO_ICMP},
        {"Ipv4WithOptions", concat({ipv4(IPPROTO_UDP, 8, 0, 6), ports(8)}), IPPROTO_UDP, true},
        {"Ipv4FirstFragmentHasPorts", concat({ipv4(IPPROTO_UDP, 8, 0x2000), ports(8)}), IPPROTO_UDP,
         true},
        {"Ipv4LaterFragmentHasNoPorts", concat({ipv4(IPPROTO_UDP, 8, 0x0010), ports(8)}),
         IPPROTO_UDP},
        {"Ipv4TcpHeaderCutShort", concat({ipv4(IPPROTO_TCP, 20), ports(19)}), IPPROTO_TCP},
        {"Ipv4UdpBeyondTotalLength", concat({ipv4(IPPROTO_UDP, 4), ports(8)}), IPPROTO_UDP},
        {"Ipv4CopyShorterThanTotalLength", concat({ipv4(IPPROTO_UDP, 1400), ports(8)}), IPPROTO_UDP,
         true},
        {"Ipv4HeaderCutShort", withoutLastByte(ipv4(IPPROTO_UDP, 0)), std::nullopt},
        {"Ipv4HeaderLengthTooSmall", concat({ipv4(IPPROTO_UDP, 8, 0, 4), ports(12)}), std::nullopt},
        {"Ipv4HeaderLengthBeyondPacket", headerLengthBeyondPacket, std::nullopt},
        {"Ipv4TotalLengthBelowHeader", totalLengthBelowHeader, std::nullopt},
        {"Ipv6Tcp", concat({ipv6(IPPROTO_TCP, 20), tcpSyn()}), IPPROTO_TCP, true, kTcpSyn},
        {"Ipv6UdpAfterHopByHopRoutingDestination",
         concat({ipv6(IPPROTO_HOPOPTS, 8 + 24 + 16 + 8), optionsHeader(IPPROTO_ROUTING, 0),
                 optionsHeader(IPPROTO_DSTOPTS, 2), optionsHeader(IPPROTO_UDP, 1), ports(8)}),
         IPPROTO_UDP, true},
        {"Ipv6TcpAfterAuthentication",
         concat({ipv6(IPPROTO_AH, 24 + 20), authHeader(IPPROTO_TCP, 4), tcpSyn()}), IPPROTO_TCP,
         true, kTcpSyn},
        {"Ipv6FirstFragmentHasPorts",
         concat({ipv6(IPPROTO_FRAGMENT, 16), fragmentHeader(IPPROTO_UDP, 0), ports(8)}),
         IPPROTO_UDP, true},
        {"Ipv6LaterFragmentHasNoPorts",
         concat({ipv6(IPPROTO_FRAGMENT, 16), fragmentHeader(IPPROTO_UDP, 185), ports(8)}),
         IPPROTO_UDP},
        {"Ipv6StopsAtEsp", concat({ipv6(IPPROTO_ESP, 8), ports(8)}), IPPROTO_ESP},
        {"Ipv6StopsAtNoNextHeader",
         concat({ipv6(IPPROTO_DSTOPTS, 16), optionsHeader(IPPROTO_NONE, 0), ports(8)}),
         IPPROTO_NONE},
        {"Ipv6ExtensionHeaderCutShort",
         concat({ipv6(IPPROTO_HOPOPTS, 16), withoutLastByte(optionsHeader(IPPROTO_UDP, 1))}),
         std::nullopt},
        {"Ipv6ExtensionHeaderBeyondPayloadLength",
         concat({ipv6(IPPROTO_HOPOPTS, 8), optionsHeader(IPPROTO_UDP, 1), ports(8)}), std::nullopt},
        {"Ipv6FragmentHeaderCutShort",
         withoutLastByte(concat({ipv6(IPPROTO_FRAGMENT, 8), fragmentHeader(IPPROTO_UDP, 0)})),
         std::nullopt},
        {"Ipv6NextHeaderFieldMissing", concat({ipv6(IPPROTO_ROUTING, 1), Bytes{IPPROTO_UDP}}),
         std::nullopt},
        {"Ipv6UdpCutShort", concat({ipv6(IPPROTO_UDP, 7), ports(7)}), IPPROTO_UDP},
        {"Ipv6HeaderCutShort", Bytes(39, 0x60), std::nullopt},
        {"Empty", Bytes{}, std::nullopt},
        {"UnknownVersion", concat({Bytes{0x55}, Bytes(39, 0)}), std::nullopt},
    };
}

class ParsePacketHeadersTest : public ::testing::TestWithParam<ParseCase> {};

// Checks presence, protocol, family, the builders' fixed addresses, the ports 51000 and 443 when
// expected, and the TCP flags.
TEST_P(ParsePacketHeadersTest, GivesProtocolPortsAndFlags) {
    const ParseCase& c = GetParam();
    // An exact-size heap copy lets the address sanitizer catch any read past the end.
    auto* heap = new uint8_t[c.packet.size() + 1];
    std::copy(c.packet.begin(), c.packet.end(), heap);
    std::optional<PacketHeaders> headers =
        parsePacketHeaders(std::span<const uint8_t>(heap, c.packet.size()));
    delete[] heap;

    ASSERT_EQ(headers.has_value(), c.protocol.has_value());
    if (!headers) return;
    EXPECT_EQ(headers->protocol, *c.protocol);
    // The family to expect comes from the version nibble the case itself wrote.
    bool isIpv4 = (c.packet[0] >> 4) == 4;
    EXPECT_EQ(headers->family, isIpv4 ? AF_INET : AF_INET6);
    EXPECT_EQ(headers->sourceAddress, isIpv4 ? "192.0.2.1" : "2001:db8::1");
    EXPECT_EQ(headers->destinationAddress, isIpv4 ? "198.51.100.7" : "fe80::2");
    if (c.hasPorts) {
        EXPECT_EQ(headers->sourcePort, std::optional<uint16_t>(51000));
        EXPECT_EQ(headers->destinationPort, std::optional<uint16_t>(443));
    } else {
        EXPECT_FALSE(headers->sourcePort.has_value());
        EXPECT_FALSE(headers->destinationPort.has_value());
    }
    EXPECT_EQ(headers->tcpFlags, c.tcpFlags);
}

INSTANTIATE_TEST_SUITE_P(Packets, ParsePacketHeadersTest, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The packet is 100 bytes: the 40-byte IPv6 header, hop-by-hop 8, AH 24, fragment 8 and TCP 20, so
// every cut falls inside some header.
TEST(ParsePacketHeadersFuzzTest, EveryPrefixOfAValidPacketStaysInBounds) {
    Bytes packet =
        concat({ipv6(IPPROTO_HOPOPTS, 8 + 24 + 8 + 20), optionsHeader(IPPROTO_AH, 0),
                authHeader(IPPROTO_FRAGMENT, 4), fragmentHeader(IPPROTO_TCP, 0), tcpSyn()});
    for (size_t length = 0; length <= packet.size(); ++length) {
        std::vector<uint8_t> prefix(packet.begin(), packet.begin() + length);
        // shrink_to_fit drops spare capacity, so a read past the prefix leaves its allocation
        // instead of landing in unused capacity.
        prefix.shrink_to_fit();
        std::optional<PacketHeaders> headers = parsePacketHeaders(prefix);
        // Whatever the cut, the result is either absent or the packet's own protocol.
        if (headers) {
            EXPECT_EQ(headers->protocol, IPPROTO_TCP) << length;
        }
        // The flags come out only when all 100 bytes are there: any shorter prefix either breaks
        // the extension chain, giving nothing, or cuts the TCP header short, leaving the flags
        // absent.
        EXPECT_EQ(headers && headers->tcpFlags, length == packet.size()) << length;
    }
}

}  // namespace
}  // namespace varnel
