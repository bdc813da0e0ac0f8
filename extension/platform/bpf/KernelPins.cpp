/*
 * Names and clears each queue's directory of pinned BPF objects on the BPF filesystem.
 * removeKernelPins lists the directory, unlinks every entry and then removes the directory itself.
 * It stops at the first failure and puts the reason in `error`.
 */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/bpf/SocketOwnerMap.h"

namespace varnel {

std::string kernelPinDirectory(uint16_t queue) {
    // Queue 3 gives "/sys/fs/bpf/varnel-q3".
    return "/sys/fs/bpf/varnel-q" + std::to_string(queue);
}

bool removeKernelPins(const std::string& directory, std::string& error) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        // A directory that does not exist counts as already removed.
        if (errno == ENOENT) return true;
        error = "opening " + directory + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // All names are gathered and the listing closed before any unlink, so the removals do not
    // change the directory while it is being read.
    closedir(listing);
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        // An entry that is already gone is not an error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "removing " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (rmdir(directory.c_str()) != 0 && errno != ENOENT) {
        error = "removing " + directory + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace varnel
