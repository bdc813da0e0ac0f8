#pragma once

#include <memory>
#include <string>

#include "platform/process/SocketOwnerRecords.h"

namespace varnel {

// Loads the socket-owner programs and attaches them to the root of the cgroup v2 hierarchy, so
// that from then on every socket of the machine is recorded with its owning process as it is
// created, bound, connected and sent from. The programs stay attached while the result lives
// (and no longer than the process). A short-lived child process does the loading and hands the
// map and the attachments over. Nothing, with the reason in `whyNot`, when the kernel, the
// privileges or the build do not allow it.
std::unique_ptr<SocketOwnerRecords> openSocketOwnerMap(std::string& whyNot);

}  // namespace varnel
