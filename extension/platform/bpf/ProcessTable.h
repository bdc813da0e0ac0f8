#pragma once

#include <memory>
#include <string>

#include "platform/process/ProcessRecords.h"

namespace varnel {

// Loads the process-table programs, attaches them, and adds the processes already running, so
// that from then on the kernel keeps every process of the machine with its start time,
// executable and cgroup as it forks, execs, moves and exits. The programs stay attached while
// the result lives (and no longer than the process). Nothing, with the reason in `whyNot`, when
// the kernel, the privileges or the build do not allow it.
std::unique_ptr<ProcessRecords> openProcessTable(std::string& whyNot);

}  // namespace varnel
