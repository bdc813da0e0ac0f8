// Bytes as a packet from netfilter: IPv4 or IPv6, with IPv6 extension headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "platform/netfilter/PacketHeaders.h"

using namespace varnel;
using fuzzing::require;

namespace {

// UDP-Lite's IP protocol number, which is not among the IPPROTO constants used here.
constexpr uint8_t kUdpLite = 136;

bool carriesPorts(uint8_t protocol) {
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == kUdpLite ||
           protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP;
}

// inet_pton returns 1 only for a valid numeric address of the given family. The buffer is sized
// for IPv6, the larger of the two.
bool isAddressOf(int family, const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto headers = parsePacketHeaders(std::span<const uint8_t>(data, size));
    if (!headers) {
        return 0;
    }
    require(size > 0, "an empty packet has no headers");
    // The IP version sits in the high nibble of the first byte.
    const int version = data[0] >> 4;
    require((headers->family == AF_INET && version == 4) ||
                (headers->family == AF_INET6 && version == 6),
            "the family is the IP version of the first byte");
    // The fixed header is 20 bytes for IPv4 and 40 for IPv6.
    require(size >= (headers->family == AF_INET ? 20u : 40u), "the whole fixed IP header is there");
    require(isAddressOf(headers->family, headers->sourceAddress) &&
                isAddressOf(headers->family, headers->destinationAddress),
            "addresses are numeric texts of the packet's family");
    require(headers->sourcePort.has_value() == headers->destinationPort.has_value(),
            "ports come in pairs");
    require(!headers->sourcePort || carriesPorts(headers->protocol),
            "ports only for TCP, UDP, UDP-Lite, SCTP and DCCP");
    // TCP flags must appear exactly when the protocol is TCP and ports were read; TCP without
    // ports has no flags.
    require(headers->tcpFlags.has_value() ==
                (headers->protocol == IPPROTO_TCP && headers->sourcePort.has_value()),
            "TCP flags exactly with a TCP header's ports");
    return 0;
}
