#pragma once

#include <optional>
#include <string>

namespace varnel {

// The nine values of one new flow, in the order the prompt message carries them. A plain value:
// it holds no reference to the platform's flow and may outlive it.
struct FlowDescriptor {
    std::string path;                           // executable path of the owning process
    std::string uid;                            // effective user id, unsigned decimal
    std::optional<std::string> rpath;           // responsible process's path, if reported
    std::string direction;                      // "1" inbound, "2" outbound, "0" neither
    std::string remoteAddress;                  // numeric address text, scope suffix kept
    std::optional<std::string> localPort;       // decimal text
    std::optional<std::string> remotePort;      // decimal text
    std::optional<std::string> socketProtocol;  // lower-case protocol name
    bool isLAN = false;
    friend bool operator==(const FlowDescriptor&, const FlowDescriptor&) = default;
};

}  // namespace varnel
