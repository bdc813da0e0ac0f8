/*
 * Answers process questions on Linux: the path and identity of a process's executable, a start
 * time that tells a pid's successive processes apart, and the responsible process of a pid's
 * cgroup-v2 unit. Each query first tries an installed process table. Otherwise it reads /proc
 * through one open /proc/PID directory, so all reads of one call describe the same process.
 * Finding the responsible pid goes from the cgroup id or /proc/PID/cgroup to a unit path. From
 * there it takes the cached leader or, failing that, the oldest member listed in the unit's
 * cgroup.procs, which is then cached. A process-wide forwarding object sends each call to
 * whichever queries are installed when the call is made.
 */
#include "platform/process/LinuxProcessQueries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/process/ProcStat.h"

namespace varnel {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Unlike ProcessDirectory, this resolves the pid anew on each use. Only unitOf uses it.
std::string procPath(int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// An open /proc/PID, so that several reads see one process even if the pid is reused meanwhile.
class ProcessDirectory {
  public:
    // Pids of zero or below are not opened at all, so isOpen() reports them as gone.
    explicit ProcessDirectory(int32_t pid)
        : fd_(pid > 0 ? open(("/proc/" + std::to_string(pid)).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : -1) {}
    ~ProcessDirectory() {
        if (fd_ >= 0) close(fd_);
    }
    ProcessDirectory(const ProcessDirectory&) = delete;
    ProcessDirectory& operator=(const ProcessDirectory&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads a symbolic link below the open directory. readlinkat does not add a terminator and
    // truncates silently, so the length builds the string. A target that fills the whole 4096-byte
    // buffer cannot be told from a cut one and counts as unreadable, as does an empty result.
    std::optional<std::string> readLink(const char* entry) const {
        std::vector<char> buffer(4096);
        ssize_t length = readlinkat(fd_, entry, buffer.data(), buffer.size());
        if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<size_t>(length));
    }

    // /proc entries are generated as they are read, so this loops until read returns 0. A read
    // error, even after partial data, discards everything read.
    std::optional<std::string> read(const char* entry) const {
        int file = openat(fd_, entry, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return std::nullopt;
        }
        std::string content;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(file, buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<size_t>(n));
        }
        close(file);
        if (n < 0) {
            return std::nullopt;
        }
        return content;
    }

    // Field 22 of stat, taken through parseProcStat. Gives nothing when stat cannot be read or
    // parsed.
    std::optional<uint64_t> startTime() const {
        std::optional<std::string> stat = read("stat");
        if (!stat) {
            return std::nullopt;
        }
        std::optional<ProcStat> fields = parseProcStat(*stat);
        return fields ? std::optional(fields->startTime) : std::nullopt;
    }

  private:
    int fd_;
};

// A one-shot lookup that opens and closes /proc/PID on each call. It serves as the fallback of
// LinuxProcessQueries::startTime.
std::optional<uint64_t> startTimeOf(int32_t pid) {
    ProcessDirectory directory(pid);
    return directory.isOpen() ? directory.startTime() : std::nullopt;
}

// The unit path of a cgroup-v2 membership line ("0::/user.slice/.../session-2.scope"), when it
// names a .scope or .service leaf below user.slice or system.slice.
std::optional<std::string> unitOfCgroupPath(const std::string& cgroup) {
    // Only paths below these two slices qualify; "/user.slice" itself lacks the slash. Example:
    // "/user.slice/user-1000.slice/session-2.scope" passes, its leaf "session-2.scope" ends in
    // ".scope", and the whole path is returned, not the leaf.
    if (!cgroup.starts_with("/user.slice/") && !cgroup.starts_with("/system.slice/")) {
        return std::nullopt;
    }
    // The prefix check guarantees a slash, so rfind finds one. A path ending in "/" gives an empty
    // leaf, which matches neither suffix.
    std::string_view leaf = std::string_view(cgroup).substr(cgroup.rfind('/') + 1);
    if (leaf.ends_with(".scope") || leaf.ends_with(".service")) {
        return cgroup;
    }
    return std::nullopt;
}

}  // namespace

// Copies the entry under the lock, then checks liveness without holding it, since startTimeOf_ may
// read /proc.
std::optional<int32_t> ResponsibleUnitCache::leader(const std::string& unit) {
    Leader known;
    {
        std::lock_guard lock(mutex_);
        auto found = leaders_.find(unit);
        if (found == leaders_.end()) {
            return std::nullopt;
        }
        known = found->second;
    }
    // A different start time, or none, means the leader exited, its pid perhaps reused.
    if (startTimeOf_(known.pid) == known.startTime) {
        return known.pid;
    }
    // Erases only if the entry is still the one just checked. Another thread may have remembered a
    // newer leader for the unit meanwhile, and that entry must stay.
    std::lock_guard lock(mutex_);
    auto found = leaders_.find(unit);
    if (found != leaders_.end() && found->second.pid == known.pid &&
        found->second.startTime == known.startTime) {
        leaders_.erase(found);
    }
    return std::nullopt;
}

void ResponsibleUnitCache::remember(const std::string& unit, int32_t pid, uint64_t startTime) {
    std::lock_guard lock(mutex_);
    // When the map is full, a new unit empties the whole map instead of evicting one entry;
    // replacing an existing unit's leader never clears. With capacity 2, storing a and then c and
    // then d leaves only d.
    if (leaders_.size() >= capacity_ && !leaders_.contains(unit)) {
        leaders_.clear();
    }
    leaders_[unit] = Leader{pid, startTime};
}

std::optional<std::string> ResponsibleUnitCache::unitOfCgroup(uint64_t cgroupId) {
    std::lock_guard lock(mutex_);
    auto found = cgroups_.find(cgroupId);
    return found == cgroups_.end() ? std::nullopt : std::optional(found->second);
}

void ResponsibleUnitCache::rememberCgroup(uint64_t cgroupId,
                                          const std::optional<std::string>& unit) {
    std::lock_guard lock(mutex_);
    if (cgroups_.size() >= capacity_ && !cgroups_.contains(cgroupId)) {
        cgroups_.clear();
    }
    // A cgroup in no unit is stored as an empty text, so unitOfCgroup can tell "known, no unit"
    // from "never seen".
    cgroups_[cgroupId] = unit.value_or("");
}

// Reads this process's own mount-namespace link once, for executablePath to compare against. The
// cache's callback goes through startTime(), so leader checks also prefer the table. The callback
// captures this, which holds because the cache is a member.
LinuxProcessQueries::LinuxProcessQueries(std::optional<std::string> cgroupRoot)
    : cgroupRoot_(std::move(cgroupRoot)),
      ownMountNamespace_(ProcessDirectory(getpid()).readLink("ns/mnt")),
      units_([this](int32_t pid) { return startTime(pid); }) {}

void LinuxProcessQueries::useProcessRecords(const ProcessRecords* records) {
    // A release store, paired with the acquire load in tableRecord, so a reader that sees the new
    // pointer also sees the records behind it.
    records_.store(records, std::memory_order_release);
}

std::optional<ProcessRecord> LinuxProcessQueries::tableRecord(int32_t pid) const {
    const ProcessRecords* records = records_.load(std::memory_order_acquire);
    // Pids of zero or below never reach the table.
    return records != nullptr && pid > 0 ? records->lookup(pid) : std::nullopt;
}

std::optional<uint64_t> LinuxProcessQueries::startTime(int32_t pid) const {
    // A pid the table does not know still gets a start time when /proc shows it.
    if (std::optional<ProcessRecord> record = tableRecord(pid)) return record->startTime;
    return startTimeOf(pid);
}

std::optional<std::string> LinuxProcessQueries::executablePath(int32_t pid) {
    ProcessDirectory directory(pid);
    if (!directory.isOpen()) {
        return std::nullopt;
    }
    std::optional<std::string> path = directory.readLink("exe");
    if (!path) {
        return std::nullopt;
    }
    // Stripped before the namespace comparison, so every returned form lacks the suffix.
    if (path->ends_with(kDeletedSuffix)) {
        path->resize(path->size() - kDeletedSuffix.size());
    }
    // Read through the same open directory as exe. Its link text is compared as a whole with this
    // process's own.
    std::optional<std::string> mountNamespace = directory.readLink("ns/mnt");
    if (!mountNamespace) {
        return std::nullopt;
    }
    if (mountNamespace == ownMountNamespace_) {
        return path;
    }
    // Another mount namespace may show any file at any path: the path counts only when this
    // namespace finds the same file there.
    std::optional<ExecutableIdentity> executable = fileIdentityAt(directory.fd(), "exe");
    // fileIdentityAt on exe follows the link in the process's own view, while fileIdentity looks
    // up the path in this namespace. Equal device and inode mean the path names the same file
    // here; if either lookup fails, the prefixed form is returned.
    if (executable && executable == fileIdentity(*path)) {
        return path;
    }
    return *mountNamespace + *path;
}

std::optional<ProcessInstance> LinuxProcessQueries::processInstance(int32_t pid) {
    // A table record answers both parts.
    if (std::optional<ProcessRecord> record = tableRecord(pid)) {
        return ProcessInstance{record->startTime, record->executable};
    }
    // Otherwise both parts come through one open directory so they belong to the same process, and
    // the failure of either gives nothing.
    ProcessDirectory directory(pid);
    if (!directory.isOpen()) {
        return std::nullopt;
    }
    std::optional<uint64_t> startTime = directory.startTime();
    std::optional<ExecutableIdentity> executable = fileIdentityAt(directory.fd(), "exe");
    if (!startTime || !executable) {
        return std::nullopt;
    }
    return ProcessInstance{*startTime, *executable};
}

std::optional<std::string> LinuxProcessQueries::unitOf(int32_t pid,
                                                       const std::optional<ProcessRecord>& record,
                                                       int* error) {
    // Only a table record with a non-zero cgroup id allows the id cache. Without a table, every
    // call reads /proc/PID/cgroup.
    const bool byCgroup = record && record->cgroupId != 0;
    if (byCgroup) {
        if (std::optional<std::string> unit = units_.unitOfCgroup(record->cgroupId)) {
            return unit;
        }
    }
    // Cleared so that an errno left by earlier calls is not reported. If the open fails without
    // setting errno, ESRCH is reported.
    errno = 0;
    std::ifstream membership(procPath(pid, "cgroup"));
    if (pid <= 0 || !membership) {
        *error = pid <= 0 ? ESRCH : (errno != 0 ? errno : ESRCH);
        return std::nullopt;
    }
    std::optional<std::string> cgroup;
    // The cgroup-v2 line starts with "0::", and if several appear the last one wins. Without any,
    // the process counts as being in no unit.
    for (std::string line; std::getline(membership, line);) {
        if (line.starts_with("0::")) {
            cgroup = line.substr(3);
        }
    }
    std::optional<std::string> unit = cgroup ? unitOfCgroupPath(*cgroup) : std::nullopt;
    // Learnt for the id only when the directory read is the one the id names: the process may
    // have moved in between.
    struct stat directory {};
    // The examined directory is the root joined with the cgroup path. Its inode is compared with
    // the record's cgroup id, treating the id as that directory's inode number.
    if (byCgroup && cgroup && cgroupRoot_ &&
        stat((*cgroupRoot_ + *cgroup).c_str(), &directory) == 0 &&
        directory.st_ino == record->cgroupId) {
        units_.rememberCgroup(record->cgroupId, unit);
    }
    // Nothing only on failure; a process outside any unit yields an empty text.
    return unit.value_or("");
}

std::optional<int32_t> LinuxProcessQueries::responsiblePid(int32_t pid, int* error) {
    std::optional<ProcessRecord> record = tableRecord(pid);
    // Without the hierarchy there are no units to look into: a process the table knows runs,
    // and answers for itself.
    if (record && !cgroupRoot_) {
        return pid;
    }
    // error is written only on the paths that return nothing.
    std::optional<std::string> unit = unitOf(pid, record, error);
    if (!unit) {
        return std::nullopt;
    }
    // An empty unit means no unit. Without a root, the unit's members cannot be listed.
    if (unit->empty() || !cgroupRoot_) {
        return pid;
    }
    // A cached leader costs one start-time read. cgroup.procs is read only on a miss or after the
    // leader is gone.
    if (std::optional<int32_t> leader = units_.leader(*unit)) {
        return leader;
    }
    errno = 0;
    // cgroup.procs lists one pid per line. If it cannot be opened, errno is reported, or ENOENT
    // when errno is unset.
    std::ifstream procs(*cgroupRoot_ + *unit + "/cgroup.procs");
    if (!procs) {
        *error = errno != 0 ? errno : ENOENT;
        return std::nullopt;
    }
    // The asking pid starts as the candidate, so it is the answer when no member has a known start
    // time. Ties go to the lower pid: asking as 300 with start 50, members 300 and 200 at start 50
    // and 100 at start 60 give 200.
    int32_t oldest = pid;
    std::optional<uint64_t> oldestStart = startTime(pid);
    // Members without a start time, such as ones that exited meanwhile, are skipped. Reading stops
    // at the first text that is not a number.
    for (int32_t member = 0; procs >> member;) {
        std::optional<uint64_t> start = startTime(member);
        if (start && (!oldestStart || *start < *oldestStart ||
                      (*start == *oldestStart && member < oldest))) {
            oldest = member;
            oldestStart = start;
        }
    }
    // Cached only when a start time is known, since the cache checks its entries by it. Otherwise
    // the answer is returned uncached.
    if (oldestStart) {
        units_.remember(*unit, oldest, *oldestStart);
    }
    return oldest;
}

namespace {

// Null until installProcessQueries stores other queries; storing null again falls back to the
// Linux ones.
std::atomic<ProcessQueries*> installedQueries{nullptr};

ProcessQueries& current() {
    // An acquire load, paired with the release store in installProcessQueries.
    ProcessQueries* queries = installedQueries.load(std::memory_order_acquire);
    return queries != nullptr ? *queries : linuxProcessQueries();
}

// Resolves the target on every call, so callers holding the processQueries() reference follow
// later installs. Installed queries must stay alive while calls can reach them.
class ForwardingQueries final : public ProcessQueries {
  public:
    std::optional<std::string> executablePath(int32_t pid) override {
        return current().executablePath(pid);
    }
    std::optional<ProcessInstance> processInstance(int32_t pid) override {
        return current().processInstance(pid);
    }
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override {
        return current().responsiblePid(pid, error);
    }
};

}  // namespace

LinuxProcessQueries& linuxProcessQueries() {
    // Created on first use and never deleted, so no destructor runs at exit.
    static LinuxProcessQueries* queries = new LinuxProcessQueries;
    return *queries;
}

ProcessQueries& processQueries() {
    // Created once and never deleted, like the Linux queries.
    static ForwardingQueries* forwarding = new ForwardingQueries;
    return *forwarding;
}

void installProcessQueries(ProcessQueries* queries) {
    installedQueries.store(queries, std::memory_order_release);
}

}  // namespace varnel
