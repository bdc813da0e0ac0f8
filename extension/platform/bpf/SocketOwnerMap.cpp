#include "platform/bpf/SocketOwnerMap.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/bpf/ChildLoader.h"
#include "platform/bpf/KernelValues.h"
#include "platform/bpf/SocketOwnerRecord.bpf.h"
#include "platform/process/MountInfo.h"
#include "platform/process/ProcessQueries.h"

#include "SocketOwner.skel.h"  // generated: the program, embedded

namespace varnel {
namespace {

static_assert(VARNEL_MARK_ALLOW == kCachedAllowMark && VARNEL_MARK_BLOCK == kCachedBlockMark);
static_assert(sizeof(varnel_flow_subject) == 48 && sizeof(varnel_verdict_key) == 80 &&
                  sizeof(varnel_connection_key) == 48,
              "the keys' layout is the kernel program's");

// The programs' global variables, as the kernel keeps them in their data map.
using ProgramGlobals = std::remove_pointer_t<decltype(socket_owner_bpf::bss)>;

// The objects the loader passes, in this order; the links follow.
enum Object : size_t {
    ownersMap,
    verdictsMap,
    leadersMap,
    connectionsMap,
    globalsMap,
    cgroupRoot,
    firstLink
};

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

SocketOwnerRecord recordOf(const varnel_socket_owner& owner) {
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
    credentials.startTime = clockTicks(owner.start_boottime_ns);
    record.executable = {userDevice(owner.exe_dev), owner.exe_ino};
    if (owner.connected) {
        const varnel_flow_subject& subject = owner.subject;
        record.connectSubject =
            ConnectSubject{subject.cgroup_id, subject.exe_dev, subject.exe_ino, subject.exe_dentry,
                           subject.exe_mount, subject.mnt_ns,  subject.euid};
    }
    return record;
}

// An address as the programs key it: IPv6, an IPv4 one mapped. False when it is not one.
bool putKernelAddress(int family, const std::string& text, uint8_t (&address)[16]) {
    if (family == AF_INET6) return inet_pton(AF_INET6, text.c_str(), address) == 1;
    std::memset(address, 0, 10);
    address[10] = 0xff;
    address[11] = 0xff;
    return family == AF_INET && inet_pton(AF_INET, text.c_str(), &address[12]) == 1;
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
    // `globals` is the programs' data map, mapped into this process.
    KernelPrograms(KernelObjects objects, ProgramGlobals* globals, std::string pinDirectory,
                   bool pinned, const ProcessRecords* processes)
        : objects_(std::move(objects)),
          globals_(globals),
          queuedNetworkNamespace_(globals->queued_netns),
          pinDirectory_(std::move(pinDirectory)),
          pinned_(pinned),
          processes_(processes) {
        if (!pinDirectory_.empty() && !pinned_) pinFailure_ = objects_.note();
    }
    ~KernelPrograms() override {
        if (pinned_) {
            std::string ignored;
            removeKernelPins(pinDirectory_, ignored);
        }
        munmap(globals_, sizeof *globals_);
    }
    KernelPrograms(const KernelPrograms&) = delete;
    KernelPrograms& operator=(const KernelPrograms&) = delete;

    std::optional<std::string> pinFailure() const override { return pinFailure_; }

    std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const override {
        varnel_socket_owner owner{};
        if (bpf_map_lookup_elem(objects_[ownersMap], &cookie, &owner) != 0) return std::nullopt;
        return recordOf(owner);
    }

    std::optional<RecordedConnection> connection(const FlowEndpoints& flow) const override {
        if (queuedNetworkNamespace_ == 0 || flow.protocol != IPPROTO_TCP) return std::nullopt;
        varnel_connection_key key{};
        key.netns = queuedNetworkNamespace_;
        if (!putKernelAddress(flow.family, flow.localAddress, key.local_address) ||
            !putKernelAddress(flow.family, flow.remoteAddress, key.remote_address)) {
            return std::nullopt;
        }
        key.local_port = flow.localPort;
        key.remote_port = flow.remotePort;
        varnel_connection connection{};
        if (bpf_map_lookup_elem(objects_[connectionsMap], &key, &connection) != 0) {
            return std::nullopt;
        }
        return RecordedConnection{connection.cookie, recordOf(connection.owner)};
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
        return bpf_map_update_elem(objects_[leadersMap], &tgid, &present, BPF_ANY) == 0;
    }

    bool record(const VerdictCacheKey& key, int32_t pid, uint64_t startTime, bool allow) override {
        std::lock_guard lock(mutex_);
        if (changes_ > 0 || kernelGeneration().load() != key.generation) return false;
        if (!stillAsConnected(pid, startTime, key.subject)) return false;
        varnel_verdict_key kernel = kernelKey(key);
        uint32_t verdict = allow ? VARNEL_VERDICT_ALLOW : VARNEL_VERDICT_BLOCK;
        return bpf_map_update_elem(objects_[verdictsMap], &kernel, &verdict, BPF_ANY) == 0;
    }

  private:
    std::atomic_ref<__u64> kernelGeneration() {
        return std::atomic_ref<__u64>(globals_->generation);
    }

    // Whether process pid, started at startTime, still runs the executable it connected with,
    // in the same unit and mount namespace: then what the decision read of it is what the
    // kernel keys by.
    bool stillAsConnected(int32_t pid, uint64_t startTime, const ConnectSubject& subject) {
        const ExecutableIdentity executable{userDevice(subject.kernelDevice), subject.inode};
        const std::string proc = "/proc/" + std::to_string(pid);
        // The table follows exec and moves between cgroups as they happen.
        if (std::optional<ProcessRecord> record =
                processes_ != nullptr ? processes_->lookup(pid) : std::nullopt) {
            return record->startTime == startTime && record->executable == executable &&
                   record->cgroupId == subject.cgroupId &&
                   inodeOf(proc + "/ns/mnt") == subject.mountNamespace;
        }
        std::optional<ProcessInstance> instance = processQueries().processInstance(pid);
        if (!instance || instance->startTime != startTime || instance->executable != executable) {
            return false;
        }
        if (inodeOf(proc + "/ns/mnt") != subject.mountNamespace) return false;
        std::ifstream membership(proc + "/cgroup");
        std::string line;
        while (std::getline(membership, line)) {
            if (!line.starts_with("0::/")) continue;
            std::string relative = line.substr(4);
            struct stat status {};
            const int root = objects_[cgroupRoot];
            if (relative.empty() ? fstat(root, &status)
                                 : fstatat(root, relative.c_str(), &status, 0)) {
                return false;
            }
            return status.st_ino == subject.cgroupId;
        }
        return false;
    }

    KernelObjects objects_;
    ProgramGlobals* globals_;
    const uint64_t queuedNetworkNamespace_;  // 0: connections are not recorded by address
    std::string pinDirectory_;
    bool pinned_;
    const ProcessRecords* processes_;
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

// Pins every link under `directory`, replacing what an earlier run left there; why not, when
// that failed (then nothing is pinned).
std::optional<std::string> pinLinks(const std::vector<std::pair<bpf_link*, std::string>>& links,
                                    const std::string& directory) {
    std::string error;
    if (!removeKernelPins(directory, error)) return error;
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return "creating " + directory + ": " + errorText(errno);
    }
    for (const auto& [link, name] : links) {
        std::string path = directory + "/" + name;
        if (int status = bpf_link__pin(link, path.c_str()); status != 0) {
            std::string failure = "pinning " + path + ": " + errorText(status);
            removeKernelPins(directory, error);
            return failure;
        }
    }
    return std::nullopt;
}

// In the loader process: loads the programs, attaches them (the tracing ones to their trace
// points, the others to the cgroup root), turns the cache on for this network namespace when
// asked, pins the links when asked (a failure to pin goes in the note), and gives the objects
// in the order of `Object`.
std::optional<std::string> loadFlowPrograms(const KernelProgramSettings& settings,
                                            std::vector<int>& fds, std::string& note) {
    quietLibbpf();
    socket_owner_bpf* skeleton = socket_owner_bpf::open();
    if (skeleton == nullptr) return "opening the programs: " + errorText(errno);
    // Kernels before 5.15 cannot tell a sockops program its network namespace, and before 5.14
    // not this process its own: connections are then found by their socket only.
    const std::optional<uint64_t> networkNamespace = ownNetworkNamespace();
    const int namespaceError = errno;
    if (!networkNamespace ||
        libbpf_probe_bpf_helper(BPF_PROG_TYPE_SOCK_OPS, BPF_FUNC_get_netns_cookie, nullptr) != 1) {
        bpf_program__set_autoload(skeleton->progs.record_connection, false);
    }
    if (int status = socket_owner_bpf::load(skeleton); status != 0) {
        return "loading the programs: " + errorText(status);
    }
    std::string whyNot;
    int cgroup = openCgroup2Root(whyNot);
    if (cgroup < 0) return whyNot;
    if (settings.verdictCache) {
        if (!networkNamespace) {
            return "finding the network namespace's cookie: " + errorText(namespaceError);
        }
        skeleton->bss->filtered_netns = *networkNamespace;
    }
    if (bpf_program__autoload(skeleton->progs.record_connection)) {
        skeleton->bss->queued_netns = *networkNamespace;
    }
    fds = {bpf_map__fd(skeleton->maps.socket_owners), bpf_map__fd(skeleton->maps.verdicts),
           bpf_map__fd(skeleton->maps.leaders),       bpf_map__fd(skeleton->maps.connections),
           bpf_map__fd(skeleton->maps.bss),           cgroup};
    std::vector<std::pair<bpf_link*, std::string>> links;
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, skeleton->obj) {
        if (!bpf_program__autoload(program)) continue;
        bpf_link* link = bpf_program__type(program) == BPF_PROG_TYPE_TRACING
                             ? bpf_program__attach(program)
                             : bpf_program__attach_cgroup(program, cgroup);
        if (link == nullptr) {
            return std::string("attaching ") + bpf_program__name(program) + ": " + errorText(errno);
        }
        links.emplace_back(link, bpf_program__name(program));
        fds.push_back(bpf_link__fd(link));
    }
    if (!settings.pinDirectory.empty()) {
        note = pinLinks(links, settings.pinDirectory).value_or("");
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<KernelFlowPrograms> openKernelFlowPrograms(const KernelProgramSettings& settings,
                                                           std::string& whyNot) {
    std::optional<KernelObjects> objects =
        loadInChild([&](std::vector<int>& fds,
                        std::string& note) { return loadFlowPrograms(settings, fds, note); },
                    whyNot);
    if (!objects) return nullptr;
    if (objects->size() <= firstLink) {
        whyNot = "the loader passed too few objects";
        return nullptr;
    }
    void* globals = mmap(nullptr, sizeof(ProgramGlobals), PROT_READ | PROT_WRITE, MAP_SHARED,
                         (*objects)[globalsMap], 0);
    if (globals == MAP_FAILED) {
        whyNot = "mapping the programs' variables: " + errorText(errno);
        return nullptr;
    }
    const bool pinned = !settings.pinDirectory.empty() && objects->note().empty();
    return std::make_unique<KernelPrograms>(std::move(*objects),
                                            static_cast<ProgramGlobals*>(globals),
                                            settings.pinDirectory, pinned, settings.processes);
}

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    return openKernelFlowPrograms({}, whyNot);
}

}  // namespace varnel
