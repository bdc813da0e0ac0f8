#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The longest line, without its newline, that either side of the control channel sends or
// accepts; a longer line closes the connection.
constexpr size_t kMaxControlLineBytes = 16 * 1024 * 1024;

// Where control sockets live: $VARNEL_RUNTIME_DIR, or /run/varnel.
std::string controlRuntimeDirectory();

// RUNTIME/<serviceName>.sock. Absent when the name cannot be a file name of its own (empty,
// "." or "..", or holding a '/' or a NUL) or the path is too long for a Unix socket address.
std::optional<std::string> controlSocketPath(std::string_view serviceName);

}  // namespace varnel
