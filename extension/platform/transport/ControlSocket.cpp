/*
 * Builds the path of a service's control socket under the runtime directory, refusing names that
 * would leave that directory and paths too long for a Unix socket address.
 */
#include "platform/transport/ControlSocket.h"

#include <sys/un.h>

#include <cstdlib>

namespace varnel {

std::string controlRuntimeDirectory() {
    const char* configured = std::getenv("VARNEL_RUNTIME_DIR");
    return configured != nullptr && configured[0] != '\0' ? configured : "/run/varnel";
}

std::optional<std::string> controlSocketPath(std::string_view serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path = controlRuntimeDirectory();
    path.append("/").append(serviceName).append(".sock");
    // The comparison is >= because sun_path also needs room for the terminating NUL, which
    // connectToMachService copies in.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::nullopt;
    }
    return path;
}

}  // namespace varnel
