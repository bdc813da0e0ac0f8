/*
 * Looks up a file's device and inode with fstatat, which follows symbolic links because no flag is
 * passed; any failure gives nothing. fileIdentity resolves relative paths from the working
 * directory.
 */
#include "platform/process/ExecutableIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace varnel {

std::optional<ExecutableIdentity> fileIdentityAt(int directory, const char* path) {
    struct stat info {};
    if (fstatat(directory, path, &info, 0) != 0) {
        return std::nullopt;
    }
    return ExecutableIdentity{static_cast<uint64_t>(info.st_dev),
                              static_cast<uint64_t>(info.st_ino)};
}

std::optional<ExecutableIdentity> fileIdentity(const std::string& path) {
    return fileIdentityAt(AT_FDCWD, path.c_str());
}

}  // namespace varnel
