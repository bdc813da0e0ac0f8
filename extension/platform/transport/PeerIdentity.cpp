/*
 * Reads and judges the identity of the process at the other end of a Unix socket.
 * readPeerCredentials takes uid, gids and pid from the kernel, gets a pidfd, reads /proc/PID/exe,
 * and then uses the pidfd to confirm that those reads concerned the peer. fromInfoDictionary turns
 * the settings into real executable paths, uids and gids. isAllowedClient compares credentials
 * against them. peerStillRunsItsExecutable later re-checks the stored device, inode and pidfd;
 * PeerPidfd keeps that descriptor open until the last shared copy goes.
 */
#include "platform/transport/PeerIdentity.h"

#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string_view>

#ifndef SO_PEERPIDFD
// Defined here only when the system headers lack it, so the getsockopt below compiles; a kernel
// that does not know the option fails the call and the pidfd_open fallback runs.
#define SO_PEERPIDFD 77
#endif

namespace varnel {

namespace {

// A pidfd of the connecting process, or -1 when the kernel offers none.
int peerPidfd(int socketFd, int32_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    // Success alone is not enough: pidfd must also be a real descriptor, since it starts as -1.
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return pidfd;
    }
    // Older kernels: a pidfd opened now narrows the window in which the pid could be reused.
    const long opened = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    // pidfd_open fails for a pid that no longer exists, which yields -1 here.
    return opened >= 0 ? static_cast<int>(opened) : -1;
}

// True while the process behind the pidfd has not been reaped, i.e. its pid is still its own.
bool pidfdStillNamesProcess(int pidfd) {
    // Signal 0 delivers nothing; the call only reports whether the pidfd's process can still be
    // signalled.
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// True once the process behind the pidfd has exited (the pidfd polls readable then), waiting
// up to a moment for an exit under way: a process gives up its executable some time before the
// kernel reports it gone.
bool pidfdProcessHasExited(int pidfd) {
    constexpr int kExitUnderWayMs = 200;
    pollfd poller{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        // Restarted on EINTR; a timeout gives ready == 0, and that counts as not exited.
        ready = poll(&poller, 1, kExitUnderWayMs);
    } while (ready < 0 && errno == EINTR);
    // A poll error other than EINTR also yields false.
    return ready == 1 && (poller.revents & POLLIN) != 0;
}

constexpr std::string_view kDeletedMark = " (deleted)";

std::string procExe(int32_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

std::optional<std::string> readExecutable(int32_t pid) {
    const std::string link = procExe(pid);
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    // A length equal to the buffer size may be a truncated link, so it is refused; readlink writes
    // no NUL, hence the explicit length below.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(length));
}

std::vector<uint32_t> readPeerGroups(int socketFd) {
    // Starts with room for 32 groups. On ERANGE the kernel writes the needed size to length. For
    // example, with 40 groups the vector grows to max(40, 64) = 64. It gives up after 8 attempts
    // or on any other error, with no groups.
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return {groups.begin(), groups.end()};
        }
        if (errno != ERANGE) {
            break;
        }
        // The max keeps the vector growing even when the reported size is not larger than the
        // current one.
        groups.resize(std::max<size_t>(length / sizeof(gid_t), groups.size() * 2));
    }
    return {};
}

std::optional<uint32_t> systemGroup(const std::string& name) {
    // On ERANGE the buffer doubles from 4096 bytes up to 1 MiB (1 << 20); an ERANGE at that size
    // falls through and yields no group.
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Both a lookup error and "no such group" count as absent, and the caller records the name
        // as unknown.
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(found->gr_gid);
    }
}

std::string realPathOf(const std::string& path) {
    // With a null buffer, realpath allocates the result, which is freed with free after it is
    // copied.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;  // a program not installed yet is compared by its text
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace

PeerPidfd::~PeerPidfd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<ClientRequirement> ClientRequirement::fromInfoDictionary(
    const InfoDictionary& info,
    const std::function<std::optional<uint32_t>(const std::string&)>& lookupGroup) {
    auto executables = info.textArrayAt({"VarnelClientRequirement", "Executables"});
    if (!executables) {
        return std::nullopt;
    }
    ClientRequirement requirement;
    for (const std::string& executable : *executables) {
        // Resolving each entry now lets a symlink in the settings match the target path that
        // /proc/PID/exe shows.
        requirement.executables.push_back(realPathOf(executable));
    }
    // The valueAt test separates a missing key, which leaves userIDs absent, from a key of the
    // wrong type, which rejects the whole requirement; an empty array yields an engaged empty
    // list.
    if (info.valueAt({"VarnelClientRequirement", "UserIDs"}) != nullptr) {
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
    }
    if (info.valueAt({"VarnelClientRequirement", "Groups"}) != nullptr) {
        const auto names = info.textArrayAt({"VarnelClientRequirement", "Groups"});
        if (!names) {
            return std::nullopt;
        }
        for (const std::string& name : *names) {
            // An injected lookup wins over the system database; names that resolve to no group do
            // not reject the requirement.
            const auto id = lookupGroup ? lookupGroup(name) : systemGroup(name);
            if (id) {
                requirement.groupIDs.push_back(*id);
            } else {
                requirement.unknownGroups.push_back(name);
            }
        }
    }
    return requirement;
}

bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement,
                     uint32_t serviceUid) {
    // An absent path (unreadable, or the pid no longer the peer's) or a relative one is refused
    // before any list is searched.
    if (!peer.executablePath || peer.executablePath->empty() ||
        peer.executablePath->front() != '/') {
        return false;
    }
    std::string_view executable = *peer.executablePath;
    // Only one trailing " (deleted)" is stripped, so "/usr/bin/varnelctl (deleted)" compares as
    // "/usr/bin/varnelctl". The comparison is by exact string, so a prefix such as
    // "/usr/bin/varnel" never matches.
    if (executable.ends_with(kDeletedMark)) {
        executable.remove_suffix(kDeletedMark.size());
    }
    const auto& allowed = requirement.executables;
    if (std::find(allowed.begin(), allowed.end(), executable) == allowed.end()) {
        return false;
    }
    // Root and the service's own uid pass on the executable check alone, whatever UserIDs and
    // Groups say.
    if (peer.uid == 0 || peer.uid == serviceUid) {
        return true;
    }
    // An absent list skips this test; the group test still runs. An empty list matches no one.
    if (requirement.userIDs) {
        const auto& ids = *requirement.userIDs;
        if (std::find(ids.begin(), ids.end(), peer.uid) != ids.end()) {
            return true;
        }
    }
    const auto& groups = requirement.groupIDs;
    auto member = [&](uint32_t gid) {
        return std::find(groups.begin(), groups.end(), gid) != groups.end();
    };
    // The primary gid is tried first, then each supplementary group; an empty groupIDs admits no
    // one here.
    return member(peer.gid) || std::any_of(peer.groups.begin(), peer.groups.end(), member);
}

bool isAllowedClient(const PeerCredentials& peer, const ClientRequirement& requirement) {
    return isAllowedClient(peer, requirement, static_cast<uint32_t>(geteuid()));
}

bool peerStillRunsItsExecutable(const PeerCredentials& peer) {
    // No pidfd, or an inode never recorded because the pidfd check or stat failed at connect time,
    // fails the check.
    if (peer.pidfd == nullptr || peer.executableInode == 0) {
        return false;
    }
    struct stat info {};
    // stat follows the /proc exe link to the executable file itself, giving the same device and
    // inode that readPeerCredentials stored.
    if (stat(procExe(peer.pid).c_str(), &info) != 0) {
        // No executable left to read: the peer has ended, as a one-shot command does right
        // after its last call. What it sent, it sent while it ran.
        return pidfdProcessHasExited(peer.pidfd->fd());
    }
    // The pidfd check comes last, so the stat just read is known to have concerned the peer and
    // not a process that reused its pid.
    return static_cast<uint64_t>(info.st_dev) == peer.executableDevice &&
           static_cast<uint64_t>(info.st_ino) == peer.executableInode &&
           pidfdStillNamesProcess(peer.pidfd->fd());
}

std::optional<PeerCredentials> readPeerCredentials(int socketFd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A pid of 0 or less leaves no /proc entry to read, so such credentials are refused.
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.groups = readPeerGroups(socketFd);
    // The pidfd is obtained before /proc is read, so the pidfd check below covers those reads.
    const int pidfd = peerPidfd(socketFd, peer.pid);
    peer.executablePath = readExecutable(peer.pid);
    struct stat executable {};
    const bool identified = stat(procExe(peer.pid).c_str(), &executable) == 0;
    // Without any pidfd the path is kept, but pidfdChecked stays false and the inode stays 0, so
    // peerStillRunsItsExecutable later fails.
    if (pidfd >= 0) {
        // The descriptor now belongs to a shared PeerPidfd, so every copy of the credentials
        // shares one descriptor, closed with the last copy.
        peer.pidfd = std::make_shared<const PeerPidfd>(pidfd);
        // Read before this check, the path and identity were the peer's own.
        if (!pidfdStillNamesProcess(pidfd) || !identified) {
            peer.executablePath.reset();
        } else {
            peer.pidfdChecked = true;
            peer.executableDevice = static_cast<uint64_t>(executable.st_dev);
            peer.executableInode = static_cast<uint64_t>(executable.st_ino);
        }
    }
    return peer;
}

}  // namespace varnel
