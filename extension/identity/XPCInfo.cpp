/*
 * Asks ProcessQueries for the pid responsible for another and, when asked, that process's
 * executable path, printing the errno text to standard output whenever the responsible query
 * fails.
 */
#include "identity/XPCInfo.h"

#include <cstring>

#include "identity/Utf8.h"
#include "platform/dispatch/Log.h"

namespace varnel {

std::optional<int32_t> XPCInfo::query(int32_t pid) {
    int error = 0;
    std::optional<int32_t> responsible = queries_.responsiblePid(pid, &error);
    if (!responsible) {
        printStandardOutput(std::string("Error: ") + std::strerror(error) + "\n");
    }
    return responsible;
}

std::optional<std::string> XPCInfo::getResponsiblePath(int32_t pid) {
    std::optional<int32_t> responsible = query(pid);
    if (!responsible) {
        return std::nullopt;
    }
    std::optional<std::string> path = queries_.executablePath(*responsible);
    // An ill-formed path is refused here rather than repaired as the path cache does.
    if (!path || !isValidUtf8(*path)) {
        return std::nullopt;
    }
    return path;
}

// A failed query still prints its error line before the fallback to pid.
int32_t XPCInfo::getResponsiblePID(int32_t pid) { return query(pid).value_or(pid); }

XPCResponsibleApp& responsibleApp() {
    static XPCResponsibleApp* app = new XPCResponsibleApp;
    return *app;
}

}  // namespace varnel
