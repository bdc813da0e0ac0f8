#include "platform/bpf/SocketOwnerMap.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/bpf/SocketOwnerRecord.bpf.h"
#include "platform/process/MountInfo.h"
#include "platform/process/ProcessQueries.h"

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

static_assert(VARNEL_MARK_ALLOW == kCachedAllowMark && VARNEL_MARK_BLOCK == kCachedBlockMark);
static_assert(sizeof(varnel_flow_subject) == 48 && sizeof(varnel_verdict_key) == 80,
              "the key's layout is the kernel program's");

varnel_verdict_key kernelKey(const VerdictCacheKey& key) {
    varnel_verdict_key kernel{};
    kernel.generation = key.generation;
    const ConnectSubject& subject = key.subject;
    kernel.subject = {subject.cgroupId, subject.kernelDevice,   subject.inode,       subject.dentry,
                      subject.mount,    subject.mountNamespace, subject.effectiveUid};
    std::memcpy(kernel.remote_address, key.remoteAddress.data(), sizeof kernel.remote_address);
    kernel.remote_port = key.remotePort;
    kernel.protocol = key.protocol;
    return kernel;
}

std::optional<uint64_t> inodeOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_ino;
}

// The network namespace of the calling thread, as the kernel's programs see it (its cookie).
std::optional<uint64_t> ownNetworkNamespace() {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    int status = getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length);
    close(probe);
    if (status != 0) return std::nullopt;
    return cookie;
}

class KernelPrograms final : public KernelFlowPrograms {
  public:
    KernelPrograms(socket_owner_bpf* skeleton, std::string pinDirectory)
        : skeleton_(skeleton),
          pinDirectory_(std::move(pinDirectory)),
          nanosecondsPerTick_(kNanosecondsPerSecond / static_cast<uint64_t>(sysconf(_SC_CLK_TCK))) {
    }
    ~KernelPrograms() override {
        if (pinned_) {
            std::string ignored;
            removeKernelPins(pinDirectory_, ignored);
        }
        for (bpf_link* link : links_) bpf_link__destroy(link);
        socket_owner_bpf::destroy(skeleton_);
        if (cgroupRoot_ >= 0) close(cgroupRoot_);
    }
    KernelPrograms(const KernelPrograms&) = delete;
    KernelPrograms& operator=(const KernelPrograms&) = delete;

    // Takes over `cgroup`, the open root of the cgroup v2 hierarchy.
    bool attach(int cgroup, std::string& whyNot) {
        cgroupRoot_ = cgroup;
        bpf_program* program = nullptr;
        bpf_object__for_each_program(program, skeleton_->obj) {
            bpf_link* link = bpf_program__type(program) == BPF_PROG_TYPE_TRACING
                                 ? bpf_program__attach(program)
                                 : bpf_program__attach_cgroup(program, cgroup);
            if (link == nullptr) {
                whyNot = std::string("attaching ") + bpf_program__name(program) + ": " +
                         errorText(errno);
                return false;
            }
            links_.push_back(link);
            linkNames_.push_back(bpf_program__name(program));
        }
        return true;
    }

    // Pins every link under the pin directory, replacing what an earlier run left there.
    void pin() {
        std::string error;
        if (!removeKernelPins(pinDirectory_, error) ||
            (mkdir(pinDirectory_.c_str(), 0700) != 0 && errno != EEXIST)) {
            pinFailure_ =
                error.empty() ? "creating " + pinDirectory_ + ": " + errorText(errno) : error;
            return;
        }
        pinned_ = true;
        for (size_t index = 0; index < links_.size(); ++index) {
            std::string path = pinDirectory_ + "/" + linkNames_[index];
            if (int status = bpf_link__pin(links_[index], path.c_str()); status != 0) {
                pinFailure_ = "pinning " + path + ": " + errorText(status);
                removeKernelPins(pinDirectory_, error);
                pinned_ = false;
                return;
            }
        }
    }

    void enableVerdictCache(uint64_t networkNamespace) {
        std::atomic_ref(skeleton_->bss->filtered_netns).store(networkNamespace);
    }

    std::optional<std::string> pinFailure() const override { return pinFailure_; }

    std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const override {
        varnel_socket_owner owner{};
        if (bpf_map__lookup_elem(skeleton_->maps.socket_owners, &cookie, sizeof cookie, &owner,
                                 sizeof owner, 0) != 0) {
            return std::nullopt;
        }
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
        if (owner.connected) {
            const varnel_flow_subject& subject = owner.subject;
            record.connectSubject = ConnectSubject{
                subject.cgroup_id, subject.exe_dev, subject.exe_ino, subject.exe_dentry,
                subject.exe_mount, subject.mnt_ns,  subject.euid};
        }
        return record;
    }

    std::optional<uint64_t> generation() override {
        std::lock_guard lock(mutex_);
        if (changes_ > 0) return std::nullopt;
        return kernelGeneration().load();
    }

    void beginChange() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        kernelGeneration().fetch_add(1);
    }

    void endChange() override {
        std::lock_guard lock(mutex_);
        kernelGeneration().fetch_add(1);
        --changes_;
    }

    bool watchResponsible(int32_t pid) override {
        auto tgid = static_cast<uint32_t>(pid);
        uint8_t present = 1;
        return bpf_map__update_elem(skeleton_->maps.leaders, &tgid, sizeof tgid, &present,
                                    sizeof present, BPF_ANY) == 0;
    }

    bool record(const VerdictCacheKey& key, int32_t pid, uint64_t startTime, bool allow) override {
        std::lock_guard lock(mutex_);
        if (changes_ > 0 || kernelGeneration().load() != key.generation) return false;
        if (!stillAsConnected(pid, startTime, key.subject)) return false;
        varnel_verdict_key kernel = kernelKey(key);
        uint32_t verdict = allow ? VARNEL_VERDICT_ALLOW : VARNEL_VERDICT_BLOCK;
        return bpf_map__update_elem(skeleton_->maps.verdicts, &kernel, sizeof kernel, &verdict,
                                    sizeof verdict, BPF_ANY) == 0;
    }

  private:
    std::atomic_ref<__u64> kernelGeneration() {
        return std::atomic_ref<__u64>(skeleton_->bss->generation);
    }

    // Whether process pid, started at startTime, still runs the executable it connected with,
    // in the same unit and mount namespace: then what the decision read of it is what the
    // kernel keys by.
    bool stillAsConnected(int32_t pid, uint64_t startTime, const ConnectSubject& subject) {
        std::optional<ProcessInstance> instance = processQueries().processInstance(pid);
        if (!instance || instance->startTime != startTime ||
            instance->executable !=
                ExecutableIdentity{userDevice(subject.kernelDevice), subject.inode}) {
            return false;
        }
        std::string proc = "/proc/" + std::to_string(pid);
        if (inodeOf(proc + "/ns/mnt") != subject.mountNamespace) return false;
        std::ifstream membership(proc + "/cgroup");
        std::string line;
        while (std::getline(membership, line)) {
            if (!line.starts_with("0::/")) continue;
            std::string relative = line.substr(4);
            struct stat status {};
            if (relative.empty() ? fstat(cgroupRoot_, &status)
                                 : fstatat(cgroupRoot_, relative.c_str(), &status, 0)) {
                return false;
            }
            return status.st_ino == subject.cgroupId;
        }
        return false;
    }

    socket_owner_bpf* skeleton_;
    std::string pinDirectory_;
    std::vector<bpf_link*> links_;
    std::vector<std::string> linkNames_;  // the program of each link
    uint64_t nanosecondsPerTick_;
    int cgroupRoot_ = -1;
    bool pinned_ = false;
    std::optional<std::string> pinFailure_;
    std::mutex mutex_;
    int changes_ = 0;  // guarded by mutex_: changes under way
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

}  // namespace

std::unique_ptr<KernelFlowPrograms> openKernelFlowPrograms(const KernelProgramSettings& settings,
                                                           std::string& whyNot) {
    libbpf_set_print(quietLibbpf);
    socket_owner_bpf* skeleton = socket_owner_bpf::open_and_load();
    if (skeleton == nullptr) {
        whyNot = "loading the programs: " + errorText(errno);
        return nullptr;
    }
    auto programs = std::make_unique<KernelPrograms>(skeleton, settings.pinDirectory);
    int cgroup = openCgroup2Root(whyNot);
    if (cgroup < 0 || !programs->attach(cgroup, whyNot)) return nullptr;
    if (settings.verdictCache) {
        std::optional<uint64_t> networkNamespace = ownNetworkNamespace();
        if (!networkNamespace) {
            whyNot = "finding the network namespace's cookie: " + errorText(errno);
            return nullptr;
        }
        programs->enableVerdictCache(*networkNamespace);
    }
    if (!settings.pinDirectory.empty()) programs->pin();
    return programs;
}

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    return openKernelFlowPrograms({}, whyNot);
}

}  // namespace varnel
