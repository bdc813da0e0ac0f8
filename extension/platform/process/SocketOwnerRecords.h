#pragma once

#include <cstdint>
#include <optional>

#include "platform/process/ExecutableIdentity.h"
#include "platform/process/ProcFileSystem.h"
#include "platform/process/SocketDiag.h"

namespace varnel {

// What the kernel knew of a process as it connected a socket, in the kernel's own terms: the
// parts of the kernel's verdict cache key that describe the process.
struct ConnectSubject {
    uint64_t cgroupId = 0;
    uint64_t kernelDevice = 0;  // of the executable, the kernel's internal dev_t
    uint64_t inode = 0;
    uint64_t dentry = 0;  // kernel addresses of the executable's name and mount
    uint64_t mount = 0;
    uint32_t mountNamespace = 0;  // inode number of the process's mount namespace
    uint32_t effectiveUid = 0;
    friend bool operator==(const ConnectSubject&, const ConnectSubject&) = default;
};

// The process the kernel saw using a socket (creating, binding, connecting or sending from it),
// as it was then.
struct SocketOwnerRecord {
    ProcessCredentials credentials;  // the start time in clock ticks after boot, as in /proc
    ExecutableIdentity executable;
    std::optional<ConnectSubject> connectSubject;  // when the owner connected the socket
};

// An outbound TCP connection's socket (its cookie) and its owner as the socket connected.
struct RecordedConnection {
    uint64_t cookie = 0;
    SocketOwnerRecord owner;
};

// Socket owners recorded by the kernel as sockets are used, keyed by socket cookie, and the
// outbound TCP connections of the queued network namespace, keyed by their addresses. Abstract
// so that tests can supply their own records.
class SocketOwnerRecords {
  public:
    virtual ~SocketOwnerRecords() = default;
    // Nothing for a socket the kernel has no record of (used only before recording began).
    virtual std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const = 0;
    // The connection of `flow` while its socket is open; nothing when the kernel has no record
    // of it (another protocol or network namespace, a socket connected before recording began,
    // a kernel that cannot record them): its socket is then to be found by its addresses.
    virtual std::optional<RecordedConnection> connection(const FlowEndpoints& flow) const = 0;
};

}  // namespace varnel
