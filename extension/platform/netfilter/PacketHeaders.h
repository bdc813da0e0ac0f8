#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace varnel {

// TCP header flag bits, as in the header's flags byte.
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

// What a flow needs to know of one IP packet.
struct PacketHeaders {
    int family = 0;             // AF_INET or AF_INET6
    std::string sourceAddress;  // inet_ntop text
    std::string destinationAddress;
    // The transport protocol number; for IPv6 the one after the extension headers (50 for ESP,
    // 59 for "no next header", where the walk stops).
    uint8_t protocol = 0;
    // TCP, UDP, UDP-Lite, SCTP and DCCP only, when the packet holds that protocol's whole
    // minimal header (never for a fragment other than the first).
    std::optional<uint16_t> sourcePort;
    std::optional<uint16_t> destinationPort;
    std::optional<uint8_t> tcpFlags;  // kTcpSyn etc., with the ports of a TCP header
};

// Parses a packet as netfilter hands it over: an IPv4 or IPv6 header first. A truncated or
// malformed IP header or IPv6 extension header chain gives nothing; a transport header that is
// cut short only leaves the ports absent. Never reads outside `packet`.
std::optional<PacketHeaders> parsePacketHeaders(std::span<const uint8_t> packet);

}  // namespace varnel
