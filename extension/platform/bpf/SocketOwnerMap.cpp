#include "platform/bpf/SocketOwnerMap.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bpf/SocketOwnerRecord.bpf.h"
#include "platform/process/MountInfo.h"

#include "SocketOwner.skel.h"  // generated: the program, embedded

namespace varnel {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

// The kernel's internal dev_t keeps the minor number in the low 20 bits.
uint64_t userDevice(uint64_t kernelDevice) {
    return makedev(static_cast<unsigned>(kernelDevice >> 20),
                   static_cast<unsigned>(kernelDevice & 0xFFFFF));
}

std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

class SocketOwnerMap final : public SocketOwnerRecords {
  public:
    // Takes the map's descriptor and those of the links that keep the programs attached.
    SocketOwnerMap(int mapFd, std::vector<int> linkFds)
        : mapFd_(mapFd),
          linkFds_(std::move(linkFds)),
          nanosecondsPerTick_(kNanosecondsPerSecond / static_cast<uint64_t>(sysconf(_SC_CLK_TCK))) {
    }
    ~SocketOwnerMap() override {
        for (int fd : linkFds_) close(fd);
        close(mapFd_);
    }
    SocketOwnerMap(const SocketOwnerMap&) = delete;
    SocketOwnerMap& operator=(const SocketOwnerMap&) = delete;

    std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const override {
        varnel_socket_owner owner{};
        if (bpf_map_lookup_elem(mapFd_, &cookie, &owner) != 0) return std::nullopt;
        SocketOwnerRecord record;
        ProcessCredentials& credentials = record.credentials;
        credentials.pid = static_cast<int32_t>(owner.tgid);
        credentials.loginUid = owner.login_uid;
        credentials.realUid = owner.uid;
        credentials.effectiveUid = owner.euid;
        credentials.realGid = owner.gid;
        credentials.effectiveGid = owner.egid;
        credentials.sessionId = owner.session_id;
        // As /proc/PID/stat gives it: whole clock ticks since boot.
        credentials.startTime = owner.start_boottime_ns / nanosecondsPerTick_;
        record.executable = {userDevice(owner.exe_dev), owner.exe_ino};
        return record;
    }

  private:
    int mapFd_;
    std::vector<int> linkFds_;
    uint64_t nanosecondsPerTick_;
};

// The root of the cgroup v2 hierarchy, opened where this process sees it mounted; when it sees
// none (`ip netns exec` mounts a fresh /sys in a mount namespace of its own; a cgroup v1 host),
// through a mount of its own on a scratch directory, undone at once: the opened directory stays
// usable. -1 with the reason in `whyNot` when neither works.
int openCgroup2Root(std::string& whyNot) {
    if (std::optional<std::string> root = cgroup2MountPoint()) {
        int fd = open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) whyNot = "opening " + *root + ": " + errorText(errno);
        return fd;
    }
    char scratch[] = "/tmp/varnel-cgroup2.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        whyNot = std::string("no cgroup2 mount, and no scratch directory: ") + errorText(errno);
        return -1;
    }
    int fd = -1;
    if (mount("cgroup2", scratch, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        whyNot = std::string("no cgroup2 mount, and mounting one failed: ") + errorText(errno);
    } else {
        fd = open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) whyNot = std::string("opening the cgroup2 mount: ") + errorText(errno);
        umount2(scratch, MNT_DETACH);
    }
    rmdir(scratch);
    return fd;
}

// libbpf writes its diagnostics to standard error; the caller reports one line instead.
int quietLibbpf(libbpf_print_level, const char*, va_list) { return 0; }

// The loader's answer: "+" with the map's and the links' descriptors, or "-" and the reason.
constexpr size_t kMaxPassedFds = 16;

bool sendAnswer(int channel, const std::string& text, const std::vector<int>& fds) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(channel, &message, MSG_NOSIGNAL) >= 0;
}

// Loads the programs, attaches them and sends their descriptors over `channel`. Runs in the
// loader process, which ends right after: what libbpf allocated goes with it.
void loadAndSend(int channel) {
    libbpf_set_print(quietLibbpf);
    socket_owner_bpf* skeleton = socket_owner_bpf::open_and_load();
    if (skeleton == nullptr) {
        sendAnswer(channel, "-loading the programs: " + errorText(errno), {});
        return;
    }
    std::string whyNot;
    int cgroup = openCgroup2Root(whyNot);
    if (cgroup < 0) {
        sendAnswer(channel, "-" + whyNot, {});
        return;
    }
    std::vector<int> fds{bpf_map__fd(skeleton->maps.socket_owners)};
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, skeleton->obj) {
        bpf_link* link = bpf_program__attach_cgroup(program, cgroup);
        if (link == nullptr) {
            sendAnswer(
                channel,
                std::string("-attaching ") + bpf_program__name(program) + ": " + errorText(errno),
                {});
            return;
        }
        fds.push_back(bpf_link__fd(link));
    }
    if (fds.size() > kMaxPassedFds) {
        sendAnswer(channel, "-more programs than the loader can pass on", {});
        return;
    }
    sendAnswer(channel, "+", fds);
}

// Receives the loader's answer: the descriptors, or nothing with the reason in `whyNot`.
std::optional<std::vector<int>> receiveAnswer(int channel, std::string& whyNot) {
    char text[512];
    iovec data{text, sizeof text};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        length = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        size_t first = fds.size();
        fds.resize(first + count);
        std::memcpy(fds.data() + first, CMSG_DATA(header), sizeof(int) * count);
    }
    if (length > 0 && text[0] == '+' && fds.size() >= 2) return fds;
    for (int fd : fds) close(fd);
    if (length < 0) {
        whyNot = "hearing from the loader: " + errorText(errno);
    } else if (length > 1 && text[0] == '-') {
        whyNot.assign(text + 1, static_cast<size_t>(length - 1));
    } else {
        whyNot = "the loader ended without an answer";
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    // Loading relocates the programs' field reads against the running kernel's types: libbpf
    // reads the kernel's whole BTF (several MiB, held twice) for a moment. A short-lived
    // process of its own does it and passes the map and the links back, so that this process
    // never holds that memory.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        whyNot = "a channel to the loader: " + errorText(errno);
        return nullptr;
    }
    pid_t loader = fork();
    if (loader == 0) {
        close(channel[0]);
        loadAndSend(channel[1]);
        _exit(0);
    }
    close(channel[1]);
    if (loader < 0) {
        whyNot = "starting the loader: " + errorText(errno);
        close(channel[0]);
        return nullptr;
    }
    std::optional<std::vector<int>> fds = receiveAnswer(channel[0], whyNot);
    close(channel[0]);
    while (waitpid(loader, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!fds) return nullptr;
    int mapFd = fds->front();
    fds->erase(fds->begin());
    return std::make_unique<SocketOwnerMap>(mapFd, std::move(*fds));
}

}  // namespace varnel
