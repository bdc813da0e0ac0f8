/*
 * Reads a process table from a proc file system at root_: the pids, the owner of each process
 * directory, its socket inodes, its ids and its start time. Directory closes opened directory
 * streams, parseNumber turns names and fields into numbers, and readFileAt reads whole files
 * relative to a directory descriptor. credentials reads stat, status and loginuid through one
 * descriptor before parsing any of them.
 */
#include "platform/process/ProcFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/process/ProcStat.h"

namespace varnel {
namespace {

// Owns a DIR* and closes it on destruction. It accepts the null pointer of a failed opendir. It
// cannot be copied, so the stream is closed once.
class Directory {
  public:
    explicit Directory(DIR* dir) : dir_(dir) {}
    ~Directory() {
        if (dir_) closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts only text that is wholly a number in range. "12a", "" and a value too big for Number
    // give nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readFileAt(int directory, const char* name) {
    int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    ssize_t n;
    // Reads in 4096-byte pieces until end of file. n ends at 0 on success, or below 0 on a read
    // error, which discards what was read.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return std::nullopt;
    return content;
}

// The real and effective ids of a "Uid:" or "Gid:" line of /proc/PID/status.
bool parseIds(const std::string& status, const char* key, uint32_t& real, uint32_t& effective) {
    // The key matches only at the start of a line, after a newline, and the first two numbers
    // after it are taken. "Uid:\t1000\t1001\t..." gives real 1000 and effective 1001.
    size_t at = status.find(std::string("\n") + key);
    if (at == std::string::npos) return false;
    std::istringstream line(status.substr(at + 1 + std::strlen(key)));
    return static_cast<bool>(line >> real >> effective);
}

}  // namespace

std::string RealProcFileSystem::processDirectory(int32_t pid) const {
    return root_ + "/" + std::to_string(pid);
}

std::vector<int32_t> RealProcFileSystem::processes() {
    std::vector<int32_t> pids;
    Directory dir(opendir(root_.c_str()));
    if (!dir.get()) return pids;
    while (dirent* entry = readdir(dir.get())) {
        // Only all-digit names are processes, so ".", ".." and other entries are skipped.
        if (std::optional<int32_t> pid = parseNumber<int32_t>(entry->d_name)) pids.push_back(*pid);
    }
    return pids;
}

std::optional<uint32_t> RealProcFileSystem::ownerUid(int32_t pid) {
    struct stat info {};
    if (stat(processDirectory(pid).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

std::vector<uint64_t> RealProcFileSystem::socketInodes(int32_t pid) {
    std::vector<uint64_t> inodes;
    std::string fdPath = processDirectory(pid) + "/fd";
    Directory dir(opendir(fdPath.c_str()));
    if (!dir.get()) return inodes;
    constexpr std::string_view kPrefix = "socket:[";
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target);
        // A link that fills the whole 64-byte buffer may have been cut short, so it is skipped.
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;
        std::string_view link(target, static_cast<size_t>(n));
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        // Keeps the digits between the brackets, so "socket:[4242]" gives 4242.
        link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
        if (std::optional<uint64_t> inode = parseNumber<uint64_t>(link)) inodes.push_back(*inode);
    }
    return inodes;
}

std::optional<ProcessCredentials> RealProcFileSystem::credentials(int32_t pid) {
    int directory = open(processDirectory(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::nullopt;
    std::optional<std::string> stat = readFileAt(directory, "stat");
    std::optional<std::string> status = readFileAt(directory, "status");
    std::optional<std::string> loginUid = readFileAt(directory, "loginuid");
    close(directory);
    // loginuid may be missing, but stat and status may not.
    if (!stat || !status) return std::nullopt;

    ProcessCredentials credentials;
    credentials.pid = pid;
    if (!parseIds(*status, "Uid:", credentials.realUid, credentials.effectiveUid) ||
        !parseIds(*status, "Gid:", credentials.realGid, credentials.effectiveGid)) {
        return std::nullopt;
    }
    std::optional<ProcStat> fields = parseProcStat(*stat);
    if (!fields) return std::nullopt;
    credentials.sessionId = static_cast<uint32_t>(fields->session);
    credentials.startTime = fields->startTime;
    if (loginUid) {
        while (!loginUid->empty() && loginUid->back() == '\n') loginUid->pop_back();
        // Trailing newlines are dropped first, since the number would not parse with them. Text
        // that still fails gives 0xFFFFFFFF, the unset value.
        credentials.loginUid = parseNumber<uint32_t>(*loginUid).value_or(0xFFFFFFFF);
    }
    return credentials;
}

std::optional<uint64_t> RealProcFileSystem::startTime(int32_t pid) {
    std::string path = processDirectory(pid) + "/stat";
    std::optional<std::string> stat = readFileAt(AT_FDCWD, path.c_str());
    if (!stat) return std::nullopt;
    std::optional<ProcStat> fields = parseProcStat(*stat);
    if (!fields) return std::nullopt;
    return fields->startTime;
}

}  // namespace varnel
