/*
 * Reports whether stat succeeds on the path, which follows symbolic links.
 */
#include "launcher/platform/LinuxFileManager.h"

#include <sys/stat.h>

namespace varnel::launcher {

bool LinuxFileManager::fileExistsAtPath(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace varnel::launcher
