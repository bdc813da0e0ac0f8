#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct nlmsghdr;

namespace varnel {

// The two ends of a flow as seen from this machine. Addresses are inet_ntop text without a
// scope suffix.
struct FlowEndpoints {
    int family = 0;        // AF_INET or AF_INET6
    uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    std::string localAddress;
    uint16_t localPort = 0;
    std::string remoteAddress;
    uint16_t remotePort = 0;
    // The interface the flow's packet uses, 0 when unknown: a link-local address, or a socket
    // bound to a device, is found only together with it.
    uint32_t interfaceIndex = 0;
};

// A local socket: its inode (as in /proc/PID/fd's "socket:[INODE]"), its owner's uid, the
// kernel's cookie for it, and whether it is connected to a remote end.
struct SocketEntry {
    uint64_t inode = 0;
    uint32_t uid = 0;
    uint64_t cookie = 0;
    bool connected = false;
};

// Finds the local socket of a flow. Abstract so that tests can supply their own table.
class SocketTable {
  public:
    virtual ~SocketTable() = default;
    virtual std::optional<SocketEntry> find(const FlowEndpoints& flow) = 0;
};

// The kernel's socket table through NETLINK_SOCK_DIAG, in the network namespace of the thread
// that opened it: the socket connected to the remote end, else the one bound to the local
// address (or the wildcard address) and port: the TCP listener, the unconnected UDP socket.
// Sockets without an inode (TCP time-wait, connections not yet accepted) count as none.
class SocketDiag final : public SocketTable {
  public:
    static std::unique_ptr<SocketDiag> open(std::string* error);
    ~SocketDiag() override;
    SocketDiag(const SocketDiag&) = delete;
    SocketDiag& operator=(const SocketDiag&) = delete;

    std::optional<SocketEntry> find(const FlowEndpoints& flow) override;
    // Aborts `socket`, found for `flow`, as SOCK_DESTROY does: its pending and next call fail
    // with ECONNABORTED. False when the kernel no longer has it or refuses (a kernel without
    // CONFIG_INET_DIAG_DESTROY).
    bool destroy(const FlowEndpoints& flow, const SocketEntry& socket);

  private:
    explicit SocketDiag(int fd) : fd_(fd) {}
    std::optional<SocketEntry> lookup(const FlowEndpoints& flow, bool anyRemote);
    // Sends a request and returns the first reply message of its sequence number (a copy),
    // nothing when sending or receiving fails.
    std::optional<std::vector<char>> exchange(nlmsghdr& request);

    int fd_;
    std::mutex mutex_;       // one request and its reply at a time on fd_
    uint32_t sequence_ = 0;  // guarded by mutex_
};

}  // namespace varnel
