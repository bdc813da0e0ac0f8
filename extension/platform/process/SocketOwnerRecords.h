#pragma once

#include <cstdint>
#include <optional>

#include "platform/process/ProcFileSystem.h"

namespace varnel {

// The process the kernel saw using a socket (creating, binding, connecting or sending from it),
// as it was then.
struct SocketOwnerRecord {
    ProcessCredentials credentials;  // the start time in clock ticks after boot, as in /proc
    uint64_t executableDevice = 0;   // the executable's st_dev and st_ino, as stat(2) gives them
    uint64_t executableInode = 0;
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
