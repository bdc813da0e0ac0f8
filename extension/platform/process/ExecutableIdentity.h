#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

// The file a program runs from: its device and inode. Two processes run the same program file
// exactly when their identities are equal, whatever path either was started by.
struct ExecutableIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// The identity of the file at path, symbolic links followed (so /proc/PID/exe gives the
// executable of PID); nothing when it cannot be examined.
std::optional<ExecutableIdentity> fileIdentity(const std::string& path);
// The same, of the file at path relative to the open directory `directory`.
std::optional<ExecutableIdentity> fileIdentityAt(int directory, const char* path);

}  // namespace varnel
