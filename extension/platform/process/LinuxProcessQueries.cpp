#include "platform/process/LinuxProcessQueries.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace varnel {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string procPath(int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The unit path of a cgroup-v2 membership line ("0::/user.slice/.../session-2.scope"), when it
// names a .scope or .service leaf below user.slice or system.slice.
std::optional<std::string> unitOfCgroup(const std::string& cgroup) {
    if (!cgroup.starts_with("/user.slice/") && !cgroup.starts_with("/system.slice/")) {
        return std::nullopt;
    }
    std::string_view leaf = std::string_view(cgroup).substr(cgroup.rfind('/') + 1);
    if (leaf.ends_with(".scope") || leaf.ends_with(".service")) {
        return cgroup;
    }
    return std::nullopt;
}

}  // namespace

LinuxProcessQueries::LinuxProcessQueries(std::string cgroupRoot)
    : cgroupRoot_(std::move(cgroupRoot)) {}

std::optional<std::string> LinuxProcessQueries::executablePath(int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::vector<char> buffer(4096);
    ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    std::string path(buffer.data(), static_cast<size_t>(length));
    if (path.ends_with(kDeletedSuffix)) {
        path.resize(path.size() - kDeletedSuffix.size());
    }
    return path;
}

std::optional<uint64_t> LinuxProcessQueries::processInstance(int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::ifstream file(procPath(pid, "stat"));
    std::string stat;
    if (!std::getline(file, stat)) {
        return std::nullopt;
    }
    // The command name (field 2) may hold spaces and parentheses: fields resume after the last
    // ')', with field 3 first.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int32_t> LinuxProcessQueries::responsiblePid(int32_t pid, int* error) {
    errno = 0;
    std::ifstream membership(procPath(pid, "cgroup"));
    if (pid <= 0 || !membership) {
        *error = pid <= 0 ? ESRCH : (errno != 0 ? errno : ESRCH);
        return std::nullopt;
    }
    std::optional<std::string> unit;
    for (std::string line; std::getline(membership, line);) {
        if (line.starts_with("0::")) {
            unit = unitOfCgroup(line.substr(3));
        }
    }
    if (!unit) {
        return pid;
    }
    errno = 0;
    std::ifstream procs(cgroupRoot_ + *unit + "/cgroup.procs");
    if (!procs) {
        *error = errno != 0 ? errno : ENOENT;
        return std::nullopt;
    }
    int32_t oldest = pid;
    std::optional<uint64_t> oldestStart = processInstance(pid);
    for (int32_t member = 0; procs >> member;) {
        std::optional<uint64_t> start = processInstance(member);
        if (start && (!oldestStart || *start < *oldestStart ||
                      (*start == *oldestStart && member < oldest))) {
            oldest = member;
            oldestStart = start;
        }
    }
    return oldest;
}

namespace {

std::atomic<ProcessQueries*> installedQueries{nullptr};

ProcessQueries& linuxQueries() {
    static LinuxProcessQueries* queries = new LinuxProcessQueries;
    return *queries;
}

ProcessQueries& current() {
    ProcessQueries* queries = installedQueries.load(std::memory_order_acquire);
    return queries != nullptr ? *queries : linuxQueries();
}

class ForwardingQueries final : public ProcessQueries {
  public:
    std::optional<std::string> executablePath(int32_t pid) override {
        return current().executablePath(pid);
    }
    std::optional<uint64_t> processInstance(int32_t pid) override {
        return current().processInstance(pid);
    }
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override {
        return current().responsiblePid(pid, error);
    }
};

}  // namespace

ProcessQueries& processQueries() {
    static ForwardingQueries* forwarding = new ForwardingQueries;
    return *forwarding;
}

void installProcessQueries(ProcessQueries* queries) {
    installedQueries.store(queries, std::memory_order_release);
}

}  // namespace varnel
