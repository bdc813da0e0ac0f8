#include "platform/bpf/ProcessTable.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/bpf/ChildLoader.h"
#include "platform/bpf/KernelValues.h"
#include "platform/bpf/ProcessRecord.bpf.h"

#include "ProcessTable.skel.h"  // generated: the programs, embedded

namespace varnel {
namespace {

// Reads the table (the first of the objects; the others are the links that keep the programs
// attached).
class ProcessTable final : public ProcessRecords {
  public:
    explicit ProcessTable(KernelObjects objects) : objects_(std::move(objects)) {}

    std::optional<ProcessRecord> lookup(int32_t pid) const override {
        if (pid <= 0) return std::nullopt;
        auto key = static_cast<__u32>(pid);
        varnel_process process{};
        if (bpf_map_lookup_elem(objects_[0], &key, &process) != 0) return std::nullopt;
        ProcessRecord record;
        record.startTime = clockTicks(process.start_boottime_ns);
        record.executable = {userDevice(process.exe_dev), process.exe_ino};
        record.cgroupId = process.cgroup_id;
        return record;
    }

  private:
    KernelObjects objects_;
};

// Runs the task iterator once, which adds the processes already running.
std::optional<std::string> addRunningProcesses(bpf_program* iterator) {
    bpf_link* link = bpf_program__attach_iter(iterator, nullptr);
    if (link == nullptr) return "attaching the task iterator: " + errorText(errno);
    int reader = bpf_iter_create(bpf_link__fd(link));
    if (reader < 0) return "listing the running processes: " + errorText(errno);
    std::array<char, 256> ignored{};
    ssize_t length = 0;
    while ((length = ::read(reader, ignored.data(), ignored.size())) > 0) {
    }
    if (length < 0) return "listing the running processes: " + errorText(errno);
    return std::nullopt;
}

// In the loader process: loads and attaches the programs that follow changes, then adds the
// running processes (so that no process started meanwhile is missed; the iterator adds a
// process only when those programs have not already recorded it), and gives the table's
// descriptor, then the links'.
std::optional<std::string> loadProcessPrograms(std::vector<int>& fds, std::string&) {
    quietLibbpf();
    process_table_bpf* skeleton = process_table_bpf::open_and_load();
    if (skeleton == nullptr) return "loading the programs: " + errorText(errno);
    bpf_program__set_autoattach(skeleton->progs.add_running, false);
    if (int error = process_table_bpf::attach(skeleton); error != 0) {
        return "attaching the programs: " + errorText(error);
    }
    if (std::optional<std::string> failure = addRunningProcesses(skeleton->progs.add_running)) {
        return failure;
    }
    fds.push_back(bpf_map__fd(skeleton->maps.processes));
    for (bpf_link* link : {skeleton->links.record_fork, skeleton->links.record_exec,
                           skeleton->links.record_move, skeleton->links.forget_exit}) {
        fds.push_back(bpf_link__fd(link));
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<ProcessRecords> openProcessTable(std::string& whyNot) {
    std::optional<KernelObjects> objects = loadInChild(loadProcessPrograms, whyNot);
    if (!objects) return nullptr;
    return std::make_unique<ProcessTable>(std::move(*objects));
}

}  // namespace varnel
