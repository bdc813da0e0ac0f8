/*
 * Each opener here fails the same way: it sets `whyNot` to a fixed reason saying BPF support was
 * left out of the build and returns nullptr, so callers get no object and must report the reason
 * instead.
 */
#include "platform/bpf/ProcessTable.h"
#include "platform/bpf/SocketOwnerMap.h"

namespace varnel {

std::unique_ptr<KernelFlowPrograms> openKernelFlowPrograms(const KernelProgramSettings&,
                                                           std::string& whyNot) {
    whyNot = "built without BPF support";
    return nullptr;
}

std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot) {
    whyNot = "built without BPF support";
    return nullptr;
}

std::unique_ptr<ProcessRecords> openProcessTable(std::string& whyNot) {
    whyNot = "built without BPF support";
    return nullptr;
}

}  // namespace varnel
