#include "platform/bpf/ProcessTable.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/bpf/KernelValues.h"
#include "platform/bpf/ProcessRecord.bpf.h"

#include "ProcessTable.skel.h"  // generated: the programs, embedded

namespace varnel {
namespace {

std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

int quietLibbpf(libbpf_print_level, const char*, va_list) { return 0; }

class ProcessTable final : public ProcessRecords {
  public:
    explicit ProcessTable(process_table_bpf* skeleton) : skeleton_(skeleton) {}
    ~ProcessTable() override { process_table_bpf::destroy(skeleton_); }
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The running processes are added after the programs that follow changes are attached, so
    // that no process started meanwhile is missed; the iterator adds a process only when those
    // programs have not already recorded it.
    bool start(std::string& whyNot) {
        bpf_program__set_autoattach(skeleton_->progs.add_running, false);
        if (int error = process_table_bpf::attach(skeleton_); error != 0) {
            whyNot = "attaching the programs: " + errorText(error);
            return false;
        }
        bpf_link* iterator = bpf_program__attach_iter(skeleton_->progs.add_running, nullptr);
        if (iterator == nullptr) {
            whyNot = "attaching the task iterator: " + errorText(errno);
            return false;
        }
        int reader = bpf_iter_create(bpf_link__fd(iterator));
        bool read = reader >= 0;
        if (read) {
            std::array<char, 256> ignored{};
            ssize_t length = 0;
            while ((length = ::read(reader, ignored.data(), ignored.size())) > 0) {
            }
            read = length == 0;
            if (!read) whyNot = "listing the running processes: " + errorText(errno);
            close(reader);
        } else {
            whyNot = "listing the running processes: " + errorText(errno);
        }
        bpf_link__destroy(iterator);
        return read;
    }

    std::optional<ProcessRecord> lookup(int32_t pid) const override {
        if (pid <= 0) return std::nullopt;
        auto key = static_cast<__u32>(pid);
        varnel_process process{};
        if (bpf_map__lookup_elem(skeleton_->maps.processes, &key, sizeof key, &process,
                                 sizeof process, 0) != 0) {
            return std::nullopt;
        }
        ProcessRecord record;
        record.startTime = clockTicks(process.start_boottime_ns);
        record.executable = {userDevice(process.exe_dev), process.exe_ino};
        record.cgroupId = process.cgroup_id;
        return record;
    }

  private:
    process_table_bpf* skeleton_;
};

}  // namespace

std::unique_ptr<ProcessRecords> openProcessTable(std::string& whyNot) {
    libbpf_set_print(quietLibbpf);
    process_table_bpf* skeleton = process_table_bpf::open_and_load();
    if (skeleton == nullptr) {
        whyNot = "loading the programs: " + errorText(errno);
        return nullptr;
    }
    auto table = std::make_unique<ProcessTable>(skeleton);
    if (!table->start(whyNot)) return nullptr;
    return table;
}

}  // namespace varnel
