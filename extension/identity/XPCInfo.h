#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/ProcessQueries.h"

namespace varnel {

// Asks the operating system which process is held responsible for another. Both operations
// print "Error: %s\n" with the errno text on the standard-output channel when the query fails.
class XPCInfo {
  public:
    // queries must outlive the object.
    explicit XPCInfo(ProcessQueries& queries = processQueries()) : queries_(queries) {}
    virtual ~XPCInfo() = default;

    // The responsible process's executable path; nothing on failure or when it is not UTF-8.
    std::optional<std::string> getResponsiblePath(int32_t pid);
    // The responsible process's pid; pid itself on failure.
    int32_t getResponsiblePID(int32_t pid);

  private:
    std::optional<int32_t> query(int32_t pid);

    ProcessQueries& queries_;
};

class XPCResponsibleApp final : public XPCInfo {
  public:
    using XPCInfo::XPCInfo;
};

// The process-wide instance, created on first use.
XPCResponsibleApp& responsibleApp();

}  // namespace varnel
