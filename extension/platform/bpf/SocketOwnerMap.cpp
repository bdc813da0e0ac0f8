#include "platform/bpf/SocketOwnerMap.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bpf/ChildLoader.h"
#include "platform/bpf/KernelValues.h"
#include "platform/bpf/SocketOwnerRecord.bpf.h"
#include "platform/process/MountInfo.h"

#include "SocketOwner.skel.h"  // generated: the program, embedded

namespace varnel {
namespace {

std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

// Reads the map (the first of the objects; the others are the links that keep the programs
// attached).
class SocketOwnerMap final : public SocketOwnerRecords {
  public:
    explicit SocketOwnerMap(KernelObjects objects) : objects_(std::move(objects)) {}

    std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const override {
        varnel_socket_owner owner{};
        if (bpf_map_lookup_elem(objects_[0], &cookie, &owner) != 0) return std::nullopt;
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
        return record;
    }

  private:
    KernelObjects objects_;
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

// In the loader process: loads the programs, attaches them to the cgroup root and gives the
// map's descriptor, then the links'.
std::optional<std::string> loadSocketOwnerPrograms(std::vector<int>& fds) {
    quietLibbpf();
    socket_owner_bpf* skeleton = socket_owner_bpf::open_and_load();
    if (skeleton == nullptr) return "loading the programs: " + errorText(errno);
    std::string whyNot;
    int cgroup = openCgroup2Root(whyNot);
    if (cgroup < 0) return whyNot;
    fds.push_back(bpf_map__fd(skeleton->maps.socket_owners));
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, skeleton->obj) {
        bpf_link* link = bpf_program__attach_cgroup(program, cgroup);
        if (link == nullptr) {
            return std::string("attaching ") + bpf_program__name(program) + ": " + errorText(errno);
        }
        fds.push_back(bpf_link__fd(link));
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    std::optional<KernelObjects> objects = loadInChild(loadSocketOwnerPrograms, whyNot);
    if (!objects) return nullptr;
    return std::make_unique<SocketOwnerMap>(std::move(*objects));
}

}  // namespace varnel
