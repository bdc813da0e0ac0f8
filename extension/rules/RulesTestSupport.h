#pragma once

#include "core/FlowDescriptor.h"

namespace varnel::testing {

// An outbound TCP flow of a user process to a public address; tests change what they need.
inline FlowDescriptor outboundFlow() {
    return {.path = "/usr/bin/curl",
            .uid = "501",
            .rpath = std::nullopt,
            .direction = "2",
            .remoteAddress = "93.184.216.34",
            .localPort = "50000",
            .remotePort = "443",
            .socketProtocol = "tcp",
            .isLAN = false};
}

// An inbound TCP connection from a LAN peer to local port 22.
inline FlowDescriptor inboundFlow() {
    return {.path = "/usr/sbin/sshd",
            .uid = "0",
            .rpath = std::nullopt,
            .direction = "1",
            .remoteAddress = "192.168.1.7",
            .localPort = "22",
            .remotePort = "53000",
            .socketProtocol = "tcp",
            .isLAN = true};
}

}  // namespace varnel::testing
