#pragma once

#include <array>
#include <cstdint>

#include "platform/process/ProcFileSystem.h"

namespace varnel {

// The 32-byte audit token of a flow's process: eight 32-bit words in host byte order, in this
// order: login uid, effective uid, effective gid, real uid, real gid, pid, session id, low 32
// bits of the start time.
using AuditToken = std::array<uint8_t, 32>;

AuditToken makeAuditToken(const ProcessCredentials& credentials);

}  // namespace varnel
