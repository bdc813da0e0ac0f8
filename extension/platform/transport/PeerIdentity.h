#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/InfoPlist.h"

namespace varnel {

// A pidfd of a peer process, closed with the last copy of the credentials that hold it.
class PeerPidfd {
  public:
    explicit PeerPidfd(int fd) : fd_(fd) {}
    ~PeerPidfd();
    PeerPidfd(const PeerPidfd&) = delete;
    PeerPidfd& operator=(const PeerPidfd&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// What the kernel says about the process at the other end of a Unix socket, read when it
// connected.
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
    // The primary and supplementary groups of the peer when it connected (SO_PEERGROUPS).
    std::vector<uint32_t> groups;
    // Device and inode of the executable behind /proc/PID/exe when the peer was accepted.
    uint64_t executableDevice = 0;
    uint64_t executableInode = 0;
    // Kept open for the connection's life, so that later checks know the pid is still the
    // peer's.
    std::shared_ptr<const PeerPidfd> pidfd;
};

// The programs and users allowed to connect to the control channel: the settings
// `VarnelClientRequirement` / `Executables`, `UserIDs` and `Groups`.
struct ClientRequirement {
    // Absolute paths, each resolved to its real path when the requirement was read.
    std::vector<std::string> executables;
    std::optional<std::vector<uint32_t>> userIDs;
    // The groups of `Groups` that exist, in their order, and the names that name no group.
    std::vector<uint32_t> groupIDs;
    std::vector<std::string> unknownGroups;

    // Absent when `Executables` is missing or not an array of texts, or when `UserIDs` is
    // present but not an array of valid user ids, or `Groups` present but not an array of
    // texts: a requirement that cannot be read admits no one. lookupGroup resolves a group
    // name to its id (absent: no such group); by default the system's group database.
    static std::optional<ClientRequirement> fromInfoDictionary(
        const InfoDictionary& info,
        const std::function<std::optional<uint32_t>(const std::string&)>& lookupGroup = {});
};

// The accept decision. The peer's executable path must be known and be one of the allowed
// paths (the kernel's " (deleted)" mark of an executable replaced while it ran is ignored). The
// peer must be root, serviceUid (the user the service runs as, who could steer it anyway), a
// user of `UserIDs`, or a member of a group of `Groups` (its primary or a supplementary group).
bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement,
                     uint32_t serviceUid);
// The same, for a service that runs as this process's effective user.
bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement);

// True while the peer runs the executable it was accepted with: /proc/PID/exe names the same
// device and inode, and the pidfd confirms afterwards that PID is still the peer (it has not
// been reaped, so the pid cannot have been reused). A peer that has exited passes: its calls
// were sent while it ran (a peer that execs another program and exits before its calls are
// served is not told apart). Fails for a peer without a pidfd.
bool peerStillRunsItsExecutable(const PeerCredentials& peer);

// Reads the credentials of the peer of a connected Unix stream socket: pid and uid from
// SO_PEERCRED, its groups from SO_PEERGROUPS, the executable path and identity from
// /proc/PID/exe, guarded against pid reuse by the pidfd from SO_PEERPIDFD (or, on kernels
// without it, one opened right away), which the credentials keep. Absent when the kernel gives
// no credentials.
std::optional<PeerCredentials> readPeerCredentials(int socketFd);

}  // namespace varnel
