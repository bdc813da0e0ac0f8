#include "platform/transport/PeerIdentity.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace varnel {

namespace {

// A pidfd of the connecting process, or -1 when the kernel offers none.
int peerPidfd(int socketFd, int32_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return pidfd;
    }
    // Older kernels: a pidfd opened now narrows the window in which the pid could be reused.
    const long opened = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    return opened >= 0 ? static_cast<int>(opened) : -1;
}

// True while the process behind the pidfd has not been reaped, i.e. its pid is still its own.
bool pidfdStillNamesProcess(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::optional<std::string> readExecutable(int32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

std::optional<ClientRequirement> ClientRequirement::fromInfoDictionary(const InfoDictionary& info) {
    auto executables = info.textArrayAt({"VarnelClientRequirement", "Executables"});
    if (!executables) {
        return std::nullopt;
    }
    ClientRequirement requirement{std::move(*executables), std::nullopt};
    if (info.valueAt({"VarnelClientRequirement", "UserIDs"}) == nullptr) {
        return requirement;
    }
    const auto ids = info.integerArrayAt({"VarnelClientRequirement", "UserIDs"});
    if (!ids) {
        return std::nullopt;
    }
    std::vector<uint32_t> userIDs;
    for (int64_t id : *ids) {
        // (uid_t)-1 is no user: the kernel uses it for "unchanged".
        if (id < 0 || id >= std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
        }
        userIDs.push_back(static_cast<uint32_t>(id));
    }
    requirement.userIDs = std::move(userIDs);
    return requirement;
}

bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement) {
    if (!peer.executablePath || peer.executablePath->empty() ||
        peer.executablePath->front() != '/') {
        return false;
    }
    const auto& allowed = requirement.executables;
    if (std::find(allowed.begin(), allowed.end(), *peer.executablePath) == allowed.end()) {
        return false;
    }
    if (requirement.userIDs) {
        const auto& ids = *requirement.userIDs;
        return std::find(ids.begin(), ids.end(), peer.uid) != ids.end();
    }
    return true;
}

std::optional<PeerCredentials> readPeerCredentials(int socketFd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    const int pidfd = peerPidfd(socketFd, peer.pid);
    peer.executablePath = readExecutable(peer.pid);
    if (pidfd >= 0) {
        if (!pidfdStillNamesProcess(pidfd)) {
            peer.executablePath.reset();
        } else {
            peer.pidfdChecked = true;
        }
        close(pidfd);
    }
    return peer;
}

}  // namespace varnel
