#pragma once

#include <cstdint>
#include <optional>

#include "platform/process/ExecutableIdentity.h"
#include "platform/process/ProcFileSystem.h"

namespace varnel {

// The process the kernel saw using a socket (creating, binding, connecting or sending from it),
// as it was then.
struct SocketOwnerRecord {
    ProcessCredentials credentials;  // the start time in clock ticks after boot, as in /proc
    ExecutableIdentity executable;
};

// Socket owners recorded by the kernel as sockets are used, keyed by socket cookie. Abstract so
// that tests can supply their own records.
class SocketOwnerRecords {
  public:
    virtual ~SocketOwnerRecords() = default;
    // Nothing for a socket the kernel has no record of (used only before recording began).
    virtual std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const = 0;
};

}  // namespace varnel
