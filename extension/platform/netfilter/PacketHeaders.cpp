/*
 * Turns the raw bytes netfilter queues into a PacketHeaders. parsePacketHeaders picks the IP
 * version, parseIpv4 or parseIpv6 check the IP header and find where the transport header starts,
 * and parseTransport reads ports and TCP flags from there. Every read is bounded both by the
 * copied bytes and by the length the IP header claims, so a short copy only loses the ports, while
 * a broken IP header or IPv6 extension chain gives nothing.
 */
#include "platform/netfilter/PacketHeaders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace varnel {
namespace {

constexpr size_t kIpv4MinimumHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr uint8_t kProtocolUdpLite = 136;

// No bounds check here: the caller must know offset + 1 lies inside bytes. For example the bytes
// c7 38 give 0xc738, 51000.
uint16_t readBigEndian16(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

std::string addressText(int family, const uint8_t* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) == nullptr) return {};
    return text;
}

// The smallest header that carries the ports of a protocol, or 0 for a protocol without ports.
size_t minimalTransportHeader(uint8_t protocol) {
    switch (protocol) {
        case IPPROTO_TCP:
            return 20;
        case IPPROTO_UDP:
        case kProtocolUdpLite:
            return 8;
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
            return 12;
        default:
            return 0;
    }
}

void parseTransport(std::span<const uint8_t> transport, PacketHeaders& headers) {
    size_t needed = minimalTransportHeader(headers.protocol);
    // For TCP the 20-byte minimum also covers the flags byte at offset 13, so that read needs no
    // check of its own.
    if (needed == 0 || transport.size() < needed) return;
    headers.sourcePort = readBigEndian16(transport, 0);
    headers.destinationPort = readBigEndian16(transport, 2);
    if (headers.protocol == IPPROTO_TCP) headers.tcpFlags = transport[13];
}

std::optional<PacketHeaders> parseIpv4(std::span<const uint8_t> packet) {
    if (packet.size() < kIpv4MinimumHeader) return std::nullopt;
    // The IHL is the low nibble in 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x4f gives 60.
    size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
    size_t totalLength = readBigEndian16(packet, 2);
    // totalLength may exceed the copy (a short copy range) but must cover at least the header; the
    // header itself must lie within the copy.
    if (headerLength < kIpv4MinimumHeader || headerLength > packet.size() ||
        totalLength < headerLength) {
        return std::nullopt;
    }
    PacketHeaders headers;
    headers.family = AF_INET;
    headers.protocol = packet[9];
    headers.sourceAddress = addressText(AF_INET, &packet[12]);
    headers.destinationAddress = addressText(AF_INET, &packet[16]);
    // The low 13 bits are the fragment offset; only a nonzero one means a later fragment without a
    // transport header. A set more-fragments bit (0x2000) alone leaves the offset 0, so a first
    // fragment keeps its ports.
    bool laterFragment = (readBigEndian16(packet, 6) & 0x1fff) != 0;
    if (!laterFragment) {
        // The copy may end before the packet does (copy range); never read past either.
        size_t end = std::min(totalLength, packet.size());
        // Both totalLength and packet.size() are at least headerLength here, so end - headerLength
        // cannot underflow.
        parseTransport(packet.subspan(headerLength, end - headerLength), headers);
    }
    return headers;
}

std::optional<PacketHeaders> parseIpv6(std::span<const uint8_t> packet) {
    if (packet.size() < kIpv6Header) return std::nullopt;
    size_t payloadLength = readBigEndian16(packet, 4);
    // A zero payload length is a jumbogram: the length is in a hop-by-hop option; the copy's
    // end bounds it then.
    size_t end =
        payloadLength == 0 ? packet.size() : std::min(kIpv6Header + payloadLength, packet.size());
    PacketHeaders headers;
    headers.family = AF_INET6;
    headers.sourceAddress = addressText(AF_INET6, &packet[8]);
    headers.destinationAddress = addressText(AF_INET6, &packet[24]);
    uint8_t next = packet[6];
    size_t offset = kIpv6Header;
    bool laterFragment = false;
    // Each round, next names the header at offset; its length is read, the whole header is checked
    // to lie before end, then its first byte gives the following header's type.
    for (;;) {
        size_t length = 0;
        switch (next) {
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS:
                if (offset + 2 > end) return std::nullopt;
                // Hdr ext len counts 8-byte units beyond the first: 0 gives 8 bytes, 2 gives 24.
                length = (static_cast<size_t>(packet[offset + 1]) + 1) * 8;
                break;
            case IPPROTO_AH:
                if (offset + 2 > end) return std::nullopt;
                // AH's length field counts 4-byte words minus 2: 4 gives (4 + 2) * 4 = 24 bytes.
                length = (static_cast<size_t>(packet[offset + 1]) + 2) * 4;
                break;
            case IPPROTO_FRAGMENT:
                if (offset + 8 > end) return std::nullopt;
                length = 8;
                // The 13-bit fragment offset sits above the three low flag bits, so the
                // more-fragments bit alone still counts as a first fragment.
                laterFragment = (readBigEndian16(packet, offset + 2) & 0xfff8) != 0;
                break;
            default:
                // Any type not listed ends the walk, ESP and no-next-header included;
                // parseTransport leaves the ports absent for those, since they have no minimal
                // transport header.
                headers.protocol = next;
                if (!laterFragment) {
                    parseTransport(packet.subspan(offset, end - offset), headers);
                }
                return headers;
        }
        // After this check offset may equal end; a further extension header then fails its own
        // check, while a final protocol gets an empty transport span and no ports.
        if (offset + length > end) return std::nullopt;
        next = packet[offset];
        offset += length;
    }
}

}  // namespace

std::optional<PacketHeaders> parsePacketHeaders(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    // The version is the high nibble of the first byte.
    switch (packet[0] >> 4) {
        case 4:
            return parseIpv4(packet);
        case 6:
            return parseIpv6(packet);
        default:
            return std::nullopt;
    }
}

}  // namespace varnel
