#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/flow/VerdictCache.h"
#include "platform/process/ProcessRecords.h"
#include "platform/process/SocketOwnerRecords.h"

namespace varnel {

struct KernelProgramSettings {
    // Answer this network namespace's outbound TCP connections from the verdict cache.
    bool verdictCache = false;
    // Not empty: the programs' links are pinned there (on a bpf file system), so that they,
    // and the cache, go on after the process ends however it ends, until removed. Whatever an
    // earlier run pinned there is removed first.
    std::string pinDirectory;
    // The kernel's process table, which tells a process's start time, executable and cgroup
    // without reading /proc as a decision is stored; none: /proc. Must outlive the programs.
    const ProcessRecords* processes = nullptr;
};

// The kernel programs: the socket-owner record and the verdict cache. They stay attached while
// the object lives; when pinned, the object removes its pins as it is destroyed (a clean
// stop), and they stay when the process dies without that. A short-lived child process loads
// them and hands the maps and the attachments over.
class KernelFlowPrograms : public SocketOwnerRecords, public VerdictCache {
  public:
    // Why the links could not be pinned, when a pin directory was asked for; they are then
    // attached for the life of the process only.
    virtual std::optional<std::string> pinFailure() const = 0;
};

// Loads the programs and attaches them to the root of the cgroup v2 hierarchy, so that from
// then on every socket of the machine is recorded with its owning process as it is created,
// bound, connected and sent from. Nothing, with the reason in `whyNot`, when the kernel, the
// privileges or the build do not allow it.
std::unique_ptr<KernelFlowPrograms> openKernelFlowPrograms(const KernelProgramSettings& settings,
                                                           std::string& whyNot);
// The socket-owner record alone, attached while the result lives.
std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot);

// Where the extension of netfilter queue `queue` pins its programs.
std::string kernelPinDirectory(uint16_t queue);
// Removes the pins of `directory` and the directory, which detaches the programs unless a
// running extension holds them. True when nothing is left; else `error` says why.
bool removeKernelPins(const std::string& directory, std::string& error);

}  // namespace varnel
