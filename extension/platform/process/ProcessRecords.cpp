#include "platform/process/ProcessRecords.h"

#include <array>

namespace varnel {
namespace {

// What the lookups of the current flow found on this thread: a flow asks about its owner and
// the owner's responsible process, so a few entries are plenty; beyond them lookups go to the
// table.
struct FlowMemory {
    struct Entry {
        const ProcessRecords* table = nullptr;
        int32_t pid = 0;
        std::optional<ProcessRecord> record;
    };
    unsigned depth = 0;
    size_t used = 0;
    std::array<Entry, 4> entries;
};

thread_local FlowMemory flowMemory;

}  // namespace

OncePerFlowRecords::FlowScope::FlowScope() { ++flowMemory.depth; }

OncePerFlowRecords::FlowScope::~FlowScope() {
    if (--flowMemory.depth == 0) flowMemory.used = 0;
}

std::optional<ProcessRecord> OncePerFlowRecords::lookup(int32_t pid) const {
    FlowMemory& memory = flowMemory;
    if (memory.depth == 0) return table_->lookup(pid);
    for (size_t i = 0; i < memory.used; ++i) {
        const FlowMemory::Entry& entry = memory.entries[i];
        if (entry.table == this && entry.pid == pid) return entry.record;
    }
    std::optional<ProcessRecord> record = table_->lookup(pid);
    if (memory.used < memory.entries.size()) memory.entries[memory.used++] = {this, pid, record};
    return record;
}

}  // namespace varnel
