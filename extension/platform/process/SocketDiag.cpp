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

std::optional<SocketEntry> SocketDiag::lookup(const FlowEndpoints& flow, bool anyRemote) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<uint8_t>(flow.family);
    request.body.sdiag_protocol = flow.protocol;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A TCP lookup takes the local end as source; the UDP one takes the remote end as source,
    // as a received datagram would carry it.
    bool localIsSource = flow.protocol == IPPROTO_TCP;
    __be32* local = localIsSource ? request.body.id.idiag_src : request.body.id.idiag_dst;
    __be32* remote = localIsSource ? request.body.id.idiag_dst : request.body.id.idiag_src;
    __be16& localPort = localIsSource ? request.body.id.idiag_sport : request.body.id.idiag_dport;
    __be16& remotePort = localIsSource ? request.body.id.idiag_dport : request.body.id.idiag_sport;
    if (!putAddress(flow.family, flow.localAddress, local)) return std::nullopt;
    localPort = htons(flow.localPort);
    if (!anyRemote) {
        if (!putAddress(flow.family, flow.remoteAddress, remote)) return std::nullopt;
        remotePort = htons(flow.remotePort);
    }

    std::lock_guard lock(mutex_);
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        return std::nullopt;
    }
    // The kernel answers an exact lookup synchronously with one message: the socket or an
    // error. Replies to earlier, abandoned requests are skipped by their sequence number.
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
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return std::nullopt;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (socket->idiag_inode == 0 || ntohs(socket->id.idiag_sport) != flow.localPort) {
                return std::nullopt;
            }
            return SocketEntry{socket->idiag_inode, socket->idiag_uid};
        }
    }
}

}  // namespace varnel
