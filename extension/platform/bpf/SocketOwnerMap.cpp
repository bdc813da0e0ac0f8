#include "platform/bpf/SocketOwnerMap.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/bpf/KernelValues.h"
#include "platform/bpf/SocketOwnerRecord.bpf.h"
#include "platform/process/MountInfo.h"

#include "SocketOwner.skel.h"  // generated: the program, embedded

namespace varnel {
namespace {

std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

class SocketOwnerMap final : public SocketOwnerRecords {
  public:
    explicit SocketOwnerMap(socket_owner_bpf* skeleton) : skeleton_(skeleton) {}
    ~SocketOwnerMap() override {
        for (bpf_link* link : links_) bpf_link__destroy(link);
        socket_owner_bpf::destroy(skeleton_);
    }
    SocketOwnerMap(const SocketOwnerMap&) = delete;
    SocketOwnerMap& operator=(const SocketOwnerMap&) = delete;

    bool attach(int cgroup, std::string& whyNot) {
        bpf_program* program = nullptr;
        bpf_object__for_each_program(program, skeleton_->obj) {
            bpf_link* link = bpf_program__attach_cgroup(program, cgroup);
            if (link == nullptr) {
                whyNot = std::string("attaching ") + bpf_program__name(program) + ": " +
                         errorText(errno);
                return false;
            }
            links_.push_back(link);
        }
        return true;
    }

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
        credentials.startTime = clockTicks(owner.start_boottime_ns);
        record.executable = {userDevice(owner.exe_dev), owner.exe_ino};
        return record;
    }

  private:
    socket_owner_bpf* skeleton_;
    std::vector<bpf_link*> links_;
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

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    libbpf_set_print(quietLibbpf);
    socket_owner_bpf* skeleton = socket_owner_bpf::open_and_load();
    if (skeleton == nullptr) {
        whyNot = "loading the programs: " + errorText(errno);
        return nullptr;
    }
    auto map = std::make_unique<SocketOwnerMap>(skeleton);
    int cgroup = openCgroup2Root(whyNot);
    if (cgroup < 0) return nullptr;
    bool attached = map->attach(cgroup, whyNot);
    close(cgroup);
    if (!attached) return nullptr;
    return map;
}

}  // namespace varnel
