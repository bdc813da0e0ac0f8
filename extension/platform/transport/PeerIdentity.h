#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/InfoPlist.h"

namespace varnel {

// What the kernel says about the process at the other end of a Unix socket.
struct PeerCredentials {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // /proc/PID/exe as the kernel gives it (a replaced executable ends in " (deleted)").
    // Absent when it could not be read, or when the pid no longer named the process that
    // connected by the time it was read.
    std::optional<std::string> executablePath;
    // True when a pidfd of the connecting process confirmed that the pid was not reused.
    bool pidfdChecked = false;
};

// The programs allowed to connect to the control channel: the settings
// `VarnelClientRequirement` / `Executables` and `VarnelClientRequirement` / `UserIDs`.
struct ClientRequirement {
    std::vector<std::string> executables;
    std::optional<std::vector<uint32_t>> userIDs;

    // Absent when `Executables` is missing or not an array of texts, or when `UserIDs` is
    // present but not an array of valid user ids: a requirement that cannot be read admits no
    // one.
    static std::optional<ClientRequirement> fromInfoDictionary(const InfoDictionary& info);
};

// The accept decision: the peer's executable path must be known and be one of the allowed
// absolute paths, exactly; when the requirement lists user ids, the peer's uid must be one of
// them.
bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement);

// Reads the credentials of the peer of a connected Unix stream socket: pid and uid from
// SO_PEERCRED, the executable path from /proc/PID/exe, guarded against pid reuse by the pidfd
// from SO_PEERPIDFD (or, on kernels without it, one opened right away). Absent when the kernel
// gives no credentials.
std::optional<PeerCredentials> readPeerCredentials(int socketFd);

}  // namespace varnel
