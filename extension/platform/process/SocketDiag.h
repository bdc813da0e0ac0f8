#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
};

// A local socket: its inode (as in /proc/PID/fd's "socket:[INODE]") and its owner's uid.
struct SocketEntry {
    uint64_t inode = 0;
    uint32_t uid = 0;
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

  private:
    explicit SocketDiag(int fd) : fd_(fd) {}
    std::optional<SocketEntry> lookup(const FlowEndpoints& flow, bool anyRemote);

    int fd_;
    std::mutex mutex_;       // one request and its reply at a time on fd_
    uint32_t sequence_ = 0;  // guarded by mutex_
};

}  // namespace varnel
