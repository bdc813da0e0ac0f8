#include "platform/process/SocketDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace varnel {
namespace {

// NLMSG_OK and NLMSG_NEXT with unsigned lengths: the macros compare a signed length with the
// unsigned nlmsg_len, which clang rejects under -Wsign-compare.
bool messageFits(const nlmsghdr* message, size_t remaining) {
    return remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= remaining;
}

nlmsghdr* nextMessage(nlmsghdr* message, size_t& remaining) {
    const size_t step = std::min<size_t>(NLMSG_ALIGN(message->nlmsg_len), remaining);
    remaining -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

bool putAddress(int family, const std::string& text, __be32* words) {
    return inet_pton(family, text.c_str(), words) == 1;
}

}  // namespace

std::unique_ptr<SocketDiag> SocketDiag::open(std::string* error) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        if (error) *error = std::string("sock_diag socket: ") + strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SocketDiag>(new SocketDiag(fd));
}

SocketDiag::~SocketDiag() { close(fd_); }

std::optional<SocketEntry> SocketDiag::find(const FlowEndpoints& flow) {
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) return std::nullopt;
    if (std::optional<SocketEntry> entry = lookup(flow, false)) return entry;
    // With no remote end the kernel's lookup gives the socket that would receive a new
    // connection or datagram: the TCP listener (when the exact match is a connection not yet
    // accepted, which has no inode), the unconnected UDP socket (sendto, or a server's).
    return lookup(flow, true);
}

namespace {

struct SocketDiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A request of `type` about the socket of `flow`; false when an address is not valid text.
// With `localIsSource` the local end is the id's source, otherwise the remote end is.
bool describeSocket(const FlowEndpoints& flow, uint16_t type, bool localIsSource, bool anyRemote,
                    SocketDiagRequest& request) {
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<uint8_t>(flow.family);
    request.body.sdiag_protocol = flow.protocol;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_if = flow.interfaceIndex;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    inet_diag_sockid& id = request.body.id;
    __be32* local = localIsSource ? id.idiag_src : id.idiag_dst;
    __be32* remote = localIsSource ? id.idiag_dst : id.idiag_src;
    __be16& localPort = localIsSource ? id.idiag_sport : id.idiag_dport;
    __be16& remotePort = localIsSource ? id.idiag_dport : id.idiag_sport;
    if (!putAddress(flow.family, flow.localAddress, local)) return false;
    localPort = htons(flow.localPort);
    if (!anyRemote) {
        if (!putAddress(flow.family, flow.remoteAddress, remote)) return false;
        remotePort = htons(flow.remotePort);
    }
    return true;
}

}  // namespace

std::optional<SocketEntry> SocketDiag::lookup(const FlowEndpoints& flow, bool anyRemote) {
    // A TCP lookup takes the local end as source; the UDP one takes the remote end as source,
    // as a received datagram would carry it.
    SocketDiagRequest request{};
    if (!describeSocket(flow, SOCK_DIAG_BY_FAMILY, flow.protocol == IPPROTO_TCP, anyRemote,
                        request)) {
        return std::nullopt;
    }
    std::optional<std::vector<char>> reply = exchange(request.header);
    if (!reply) return std::nullopt;
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply->data());
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    inet_diag_msg socket;
    std::memcpy(&socket, NLMSG_DATA(message), sizeof socket);
    if (socket.idiag_inode == 0 || ntohs(socket.id.idiag_sport) != flow.localPort) {
        return std::nullopt;
    }
    uint64_t cookie =
        static_cast<uint64_t>(socket.id.idiag_cookie[1]) << 32 | socket.id.idiag_cookie[0];
    return SocketEntry{socket.idiag_inode, socket.idiag_uid, cookie, socket.id.idiag_dport != 0};
}

bool SocketDiag::destroy(const FlowEndpoints& flow, const SocketEntry& socket) {
    // Destruction looks the socket up with the local end as source for every protocol; the
    // cookie makes sure that it is still the same socket.
    SocketDiagRequest request{};
    if (!describeSocket(flow, SOCK_DESTROY, true, false, request)) return false;
    request.header.nlmsg_flags |= NLM_F_ACK;
    request.body.id.idiag_cookie[0] = static_cast<uint32_t>(socket.cookie);
    request.body.id.idiag_cookie[1] = static_cast<uint32_t>(socket.cookie >> 32);
    std::optional<std::vector<char>> reply = exchange(request.header);
    if (!reply) return false;
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply->data());
    if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return false;
    nlmsgerr result;
    std::memcpy(&result, NLMSG_DATA(message), sizeof result);
    return result.error == 0;
}

std::optional<std::vector<char>> SocketDiag::exchange(nlmsghdr& request) {
    std::lock_guard lock(mutex_);
    request.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        return std::nullopt;
    }
    // The kernel answers a request about one socket synchronously with one message: the
    // socket, an error or an acknowledgement. Replies to earlier, abandoned requests are
    // skipped by their sequence number.
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (;;) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        size_t remaining = static_cast<size_t>(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
             messageFits(message, remaining); message = nextMessage(message, remaining)) {
            if (message->nlmsg_seq != request.nlmsg_seq) continue;
            const char* start = reinterpret_cast<const char*>(message);
            return std::vector<char>(start, start + message->nlmsg_len);
        }
    }
}

}  // namespace varnel
