/*
 * Tests SocketOwner against fakes of the process table, socket table, kernel socket owner records
 * and kernel process records. It also tests makeAuditToken's layout and RealProcFileSystem against
 * a temporary proc-like directory tree. The fakes log which pids had their files scanned, which
 * start times were read from /proc and which cookies were looked up, so tests can assert which
 * source answered and how much work was done. FakeSocketTable turns a flow's local port into the
 * socket's inode and, above kCookieBase, its cookie, so a test chooses a socket simply by its
 * port.
 */
#include "platform/process/SocketOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/process/AuditToken.h"
#include "platform/process/ProcFileSystem.h"

namespace varnel {
namespace {

// A process table the test controls; records whose open files were scanned.
class FakeProcFileSystem final : public ProcFileSystem {
  public:
    // startTime defaults to 1000, the start time the records fixture gives its owners, so only
    // tests that set it differently make a pid look reused.
    struct Process {
        uint32_t uid;
        std::vector<uint64_t> sockets;
        uint64_t startTime = 1000;
    };

    // Pids come out in ascending order because table is a std::map; the expected scan orders below
    // depend on it.
    std::vector<int32_t> processes() override {
        std::vector<int32_t> pids;
        for (const auto& [pid, process] : table) pids.push_back(pid);
        return pids;
    }
    std::optional<uint32_t> ownerUid(int32_t pid) override {
        auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second.uid;
    }
    // Every call is logged, even for an unknown pid, so scanned shows every process whose files
    // were read.
    std::vector<uint64_t> socketInodes(int32_t pid) override {
        scanned.push_back(pid);
        auto it = table.find(pid);
        return it == table.end() ? std::vector<uint64_t>{} : it->second.sockets;
    }
    std::optional<ProcessCredentials> credentials(int32_t pid) override {
        auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        ProcessCredentials credentials;
        credentials.pid = pid;
        credentials.effectiveUid = it->second.uid;
        credentials.startTime = it->second.startTime;
        return credentials;
    }
    // Logged separately from credentials() so a test can see whether stillRuns fell back to /proc.
    std::optional<uint64_t> startTime(int32_t pid) override {
        startTimesRead.push_back(pid);
        auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second.startTime;
    }

    std::map<int32_t, Process> table;
    std::vector<int32_t> scanned;
    std::vector<int32_t> startTimesRead;
};

// The kernel's process table as the test sets it.
class FakeProcessRecords final : public ProcessRecords {
  public:
    // Only the start time is filled in, which is all stillRuns compares.
    std::optional<ProcessRecord> lookup(int32_t pid) const override {
        auto it = startTimes.find(pid);
        if (it == startTimes.end()) return std::nullopt;
        ProcessRecord record;
        record.startTime = it->second;
        return record;
    }
    std::map<int32_t, uint64_t> startTimes;
};

// The local port doubles as the inode; the cookie is the port above 2^32, or 0 when unknown.
constexpr uint64_t kCookieBase = 0x1'0000'0000;

class FakeSocketTable final : public SocketTable {
  public:
    // A port of 0 gives no socket. For port 301 the entry has inode 301, uid 1000 and cookie 2^32
    // + 301 = 4294967597, or cookie 0 when withCookies is false.
    std::optional<SocketEntry> find(const FlowEndpoints& flow) override {
        if (flow.localPort == 0) return std::nullopt;
        return SocketEntry{flow.localPort, uid, withCookies ? kCookieBase + flow.localPort : 0};
    }
    uint32_t uid = 1000;
    bool withCookies = true;
};

// Records the test controls; records which cookies were looked up.
class FakeSocketOwnerRecords final : public SocketOwnerRecords {
  public:
    // looked is mutable so this const lookup can log the cookie.
    std::optional<SocketOwnerRecord> lookup(uint64_t cookie) const override {
        looked.push_back(cookie);
        auto it = records.find(cookie);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }
    // Matched by local port alone; other flow fields are ignored.
    std::optional<RecordedConnection> connection(const FlowEndpoints& flow) const override {
        auto it = connections.find(flow.localPort);
        if (it == connections.end()) return std::nullopt;
        return it->second;
    }
    std::map<uint64_t, SocketOwnerRecord> records;
    std::map<uint16_t, RecordedConnection> connections;  // by local port
    mutable std::vector<uint64_t> looked;
};

class SocketOwnerCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pid 1 (uid 0) holds 11 and 12, pid 200 holds 201, pid 300 holds 301 and 302 (all uid
        // 1000), and pid 400 (uid 1001) holds 401.
        proc_.table = {
            {1, {0, {11, 12}}},
            {200, {1000, {201}}},
            {300, {1000, {301, 302}}},
            {400, {1001, {401}}},
        };
    }
    std::optional<int32_t> ownerPid(uint64_t inode, uint32_t uid) {
        std::optional<ProcessCredentials> owner = owner_.ownerOfInode(inode, uid);
        return owner ? std::optional<int32_t>(owner->pid) : std::nullopt;
    }

    FakeProcFileSystem proc_;
    FakeSocketTable sockets_;
    SocketOwner owner_{sockets_, proc_};
};

// With no recent owners, the scan walks pids 1, 200, 300 and 400: 1 is skipped for its uid, 200 is
// scanned without success, and 300 is scanned and found, so 400 is never reached.
TEST_F(SocketOwnerCacheTest, AMissScansOnlyTheSocketUidsProcessesAndAHitScansNothing) {
    EXPECT_EQ(ownerPid(301, 1000), 300);
    EXPECT_EQ(proc_.scanned, (std::vector<int32_t>{200, 300}));

    proc_.scanned.clear();
    EXPECT_EQ(ownerPid(301, 1000), 300);
    EXPECT_EQ(ownerPid(302, 1000), 300) << "the owner's other sockets are cached with it";
    EXPECT_TRUE(proc_.scanned.empty());
}

// 303 is not cached, but 300 leads the recent list, so only its files are read.
TEST_F(SocketOwnerCacheTest, RecentOwnersAreTriedFirst) {
    ASSERT_EQ(ownerPid(302, 1000), 300);
    proc_.table[300].sockets.push_back(303);  // opened after the first lookup
    proc_.scanned.clear();
    EXPECT_EQ(ownerPid(303, 1000), 300);
    EXPECT_EQ(proc_.scanned, (std::vector<int32_t>{300}));
}

// The cached pid 200 now has start time 2000, not 1000, so the entry is dropped. Recent pid 200 is
// scanned (empty), then the full walk skips 1 for its uid and 200 as already tried, and finds the
// socket at 300.
TEST_F(SocketOwnerCacheTest, AReusedPidIsNotTakenForTheCachedOwner) {
    ASSERT_EQ(ownerPid(201, 1000), 200);
    // Process 200 exits; a new process gets pid 200, and the socket now belongs to 300.
    proc_.table[200] = {1000, {}, 2000};
    proc_.table[300].sockets.push_back(201);
    EXPECT_EQ(ownerPid(201, 1000), 300);
}

// 999: no process of uid 1000 holds it. 401: its only holder has uid 1001 and is skipped without
// being scanned.
TEST_F(SocketOwnerCacheTest, NoOwnerGivesNothing) {
    EXPECT_EQ(ownerPid(999, 1000), std::nullopt) << "an inode nobody holds";
    EXPECT_EQ(ownerPid(401, 1000), std::nullopt) << "held only by a process of another uid";
    FlowEndpoints noSocket;  // local port 0: the fake table has no socket for it
    EXPECT_FALSE(owner_.auditToken(noSocket));
}

// Bytes 20 to 23 are word 5, the pid.
TEST_F(SocketOwnerCacheTest, TheTokenIsTheOwningProcesss) {
    FlowEndpoints flow;
    flow.localPort = 302;
    std::optional<AuditToken> token = owner_.auditToken(flow);
    ASSERT_TRUE(token);
    uint32_t pid = 0;
    std::memcpy(&pid, token->data() + 20, sizeof pid);
    EXPECT_EQ(pid, 300u);
}

// Process 300 holds sockets 301 and 302 (start time 1000); socket 301's record names it,
// socket 302's names process 500, which is gone.
class SocketOwnerRecordsTest : public ::testing::Test {
  protected:
    // A fresh SocketOwner in each case cannot answer from an earlier case's inode cache.
    void SetUp() override {
        proc_.table = {
            {200, {1000, {201}}},
            {300, {1000, {301, 302}}},
        };
        records_.records[kCookieBase + 301] = record(300, 1000);
        records_.records[kCookieBase + 302] = record(500, 1000);
    }
    // Effective uid 4242 differs from the 1000 the fake /proc gives, so the checks can tell
    // recorded credentials from /proc ones.
    static SocketOwnerRecord record(int32_t pid, uint64_t startTime) {
        SocketOwnerRecord record;
        record.credentials.pid = pid;
        record.credentials.startTime = startTime;
        record.credentials.effectiveUid = 4242;  // /proc would give 1000: tells the sources apart
        return record;
    }
    static FlowEndpoints flowFrom(uint16_t localPort) {
        FlowEndpoints flow;
        flow.localPort = localPort;
        return flow;
    }

    FakeProcFileSystem proc_;
    FakeSocketTable sockets_;
    FakeSocketOwnerRecords records_;
    SocketOwner owner_{sockets_, proc_, &records_};
};

// Cookie 2^32 + 301 names pid 300 with start time 1000. With no process table, stillRuns reads
// 1000 from /proc, which matches, so the record answers and no files are scanned.
TEST_F(SocketOwnerRecordsTest, ARecordOfARunningProcessIsTakenWithoutReadingItsFiles) {
    std::optional<ProcessCredentials> owner = owner_.owner(flowFrom(301));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, 300);
    EXPECT_EQ(owner->effectiveUid, 4242u) << "the recorded credentials, not /proc's";
    EXPECT_TRUE(proc_.scanned.empty());
}

TEST_F(SocketOwnerRecordsTest, WithoutAUsableRecordTheOwnerIsFoundThroughProc) {
    struct Case {
        const char* name;
        uint16_t port;
        std::optional<SocketOwnerRecord> record;  // replaces the fixture's record when set
        bool cookies = true;
    };
    // Why each case falls back: pid 500 and pid 77 have no start time, start time 999 differs from
    // 300's 1000, and with cookies off the cookie is 0, so records are never consulted.
    std::vector<Case> cases = {
        {"no record: created before recording began", 201, std::nullopt},
        {"the recorded owner has exited", 302, std::nullopt},
        {"the recorded owner's pid now belongs to another process", 301, record(300, 999)},
        {"a pid that never ran", 301, record(77, 1000)},
        {"the socket's cookie is unknown", 301, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp restores the table and both fixture records, undoing the previous case's
        // replacement.
        SetUp();
        if (c.record) records_.records[kCookieBase + c.port] = *c.record;
        sockets_.withCookies = c.cookies;
        records_.looked.clear();
        SocketOwner owner(sockets_, proc_, &records_);
        std::optional<ProcessCredentials> found = owner.owner(flowFrom(c.port));
        ASSERT_TRUE(found);
        // Socket 201 is held by pid 200; 301 and 302 are held by pid 300.
        EXPECT_EQ(found->pid, c.port == 201 ? 200 : 300);
        EXPECT_EQ(found->effectiveUid, 1000u) << "read from /proc";
        if (!c.cookies) {
            EXPECT_TRUE(records_.looked.empty()) << "cookie 0 is never looked up";
        }
    }
}

// With the kernel's process table, whether a recorded owner still runs is told by the table;
// /proc is read only for a process the table does not know.
TEST_F(SocketOwnerRecordsTest, TheProcessTableTellsWhetherTheRecordedOwnerRuns) {
    struct Case {
        const char* name;
        std::map<int32_t, uint64_t> table;
        uint32_t effectiveUid;           // 4242: the record's credentials; 1000: /proc's
        std::vector<int32_t> procReads;  // start times read from /proc
    };
    // A start time of 1000 matches the record, so no /proc read happens. 1001 marks the pid as
    // reused, so the owner comes from the inode scan and /proc's start time is not read. An empty
    // table sends stillRuns to /proc, which reads 1000 for pid 300 and so accepts the record.
    std::vector<Case> cases = {
        {"the table knows the owner as recorded", {{300, 1000}}, 4242, {}},
        {"the table knows the pid as another process", {{300, 1001}}, 1000, {}},
        {"the table does not know the owner", {}, 4242, {300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        proc_.startTimesRead.clear();
        FakeProcessRecords processes;
        processes.startTimes = c.table;
        SocketOwner owner(sockets_, proc_, &records_, &processes);
        std::optional<SocketOwnerRecord> record;
        std::optional<ProcessCredentials> found =
            owner.ownerOfSocket(*sockets_.find(flowFrom(301)), &record);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, 300);
        EXPECT_EQ(found->effectiveUid, c.effectiveUid);
        EXPECT_EQ(record.has_value(), c.effectiveUid == 4242u)
            << "the record is handed out exactly when the owner is taken from it";
        EXPECT_EQ(proc_.startTimesRead, c.procReads);
    }
}

// A connection the kernel recorded by its addresses names its owner without a socket lookup,
// as long as that owner runs; otherwise the caller looks the socket up.
TEST_F(SocketOwnerRecordsTest, ARecordedConnectionNamesItsOwnerWhileItRuns) {
    // Both connections are keyed by local port; 302's recorded owner, pid 500, has no start time
    // in the fake /proc.
    records_.connections[301] = {kCookieBase + 301, record(300, 1000)};
    records_.connections[302] = {kCookieBase + 302, record(500, 1000)};
    struct Case {
        const char* name;
        uint16_t port;
        std::optional<int32_t> owner;
    };
    const Case cases[] = {
        {"recorded, the owner runs", 301, 300},
        {"recorded, the owner has exited", 302, std::nullopt},
        {"not recorded", 201, std::nullopt},
    };
    // The fixture owner has no process table, so stillRuns reads start times from /proc. A failed
    // check gives nothing, with no search by cookie or inode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SocketOwnerRecord> record;
        std::optional<ProcessCredentials> found =
            owner_.ownerOfConnection(flowFrom(c.port), &record);
        ASSERT_EQ(found.has_value(), c.owner.has_value());
        EXPECT_EQ(record.has_value(), c.owner.has_value());
        if (!found) continue;
        EXPECT_EQ(found->pid, *c.owner);
        EXPECT_EQ(found->effectiveUid, 4242u) << "the recorded credentials";
    }
    EXPECT_TRUE(records_.looked.empty()) << "no socket was looked up by its cookie";
    EXPECT_TRUE(proc_.scanned.empty());
}

TEST(AuditTokenTest, HoldsTheEightWordsInOrderInHostByteOrder) {
    ProcessCredentials credentials;
    credentials.loginUid = 0xFFFFFFFF;
    credentials.effectiveUid = 1001;
    credentials.effectiveGid = 1002;
    credentials.realUid = 1003;
    credentials.realGid = 1004;
    credentials.pid = 4242;
    credentials.sessionId = 77;
    credentials.startTime = 0x1'2345'6789;
    AuditToken token = makeAuditToken(credentials);
    uint32_t words[8];
    std::memcpy(words, token.data(), sizeof words);
    // The 64-bit start time does not fit a word: word 7 holds only its low 32 bits, 0x2345'6789
    // out of 0x1'2345'6789.
    uint32_t expected[8] = {0xFFFFFFFF, 1001, 1002, 1003, 1004, 4242, 77, 0x2345'6789};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

// A proc-like directory tree, removed afterwards.
class ProcDirectory {
  public:
    ProcDirectory() {
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
        // directory.
        char pattern[] = "/tmp/varnel-proc-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    // Removes the whole tree, including the links written into it.
    ~ProcDirectory() { std::filesystem::remove_all(root_); }
    void write(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(
            std::filesystem::path(root_ + "/" + path).parent_path());
        std::ofstream(root_ + "/" + path) << content;
    }
    void link(const std::string& path, const std::string& target) {
        std::filesystem::create_directories(
            std::filesystem::path(root_ + "/" + path).parent_path());
        std::filesystem::create_symlink(target, root_ + "/" + path);
    }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

// Uid and Gid lines give real, effective, saved and filesystem ids in that order, so the real uid
// is 1003 and the effective uid is 1001.
const char* const kStatus =
    "Name:\tx\nUmask:\t0022\nUid:\t1003\t1001\t1001\t1001\nGid:\t1004\t1002\t1002\t1002\n";
// comm "(a) b)" holds a space and parentheses; session 77 (field 6), start time field 22.
const char* const kStat =
    "42 ((a) b)) S 1 42 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4886718345 1000 100";

// Pid 42's fd links include a device and a pipe that must not count as sockets. Pid 43 has no
// loginuid file. The self and version entries are non-numeric and must not be listed as processes.
TEST(RealProcFileSystemTest, ReadsCredentialsSocketsAndProcesses) {
    ProcDirectory proc;
    proc.write("42/status", kStatus);
    proc.write("42/stat", kStat);
    proc.write("42/loginuid", "1000\n");
    proc.link("42/fd/0", "/dev/null");
    proc.link("42/fd/3", "socket:[12345]");
    proc.link("42/fd/4", "pipe:[999]");
    proc.link("42/fd/5", "socket:[67890]");
    proc.write("43/status", kStatus);
    proc.write("43/stat", kStat);
    proc.write("self/stat", "");
    proc.write("version", "");

    RealProcFileSystem fs(proc.root());
    std::vector<int32_t> pids = fs.processes();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{42, 43}));
    std::vector<uint64_t> sockets = fs.socketInodes(42);
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(sockets, (std::vector<uint64_t>{12345, 67890}));
    // Expected to be the test process's own uid, which created the files, not 1001 from the Uid
    // line.
    EXPECT_EQ(fs.ownerUid(42), std::optional<uint32_t>(geteuid()));

    std::optional<ProcessCredentials> credentials = fs.credentials(42);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->pid, 42);
    EXPECT_EQ(credentials->loginUid, 1000u);
    EXPECT_EQ(credentials->realUid, 1003u);
    EXPECT_EQ(credentials->effectiveUid, 1001u);
    EXPECT_EQ(credentials->realGid, 1004u);
    EXPECT_EQ(credentials->effectiveGid, 1002u);
    EXPECT_EQ(credentials->sessionId, 77u);
    EXPECT_EQ(credentials->startTime, 4886718345u);
    EXPECT_EQ(fs.startTime(42), std::optional<uint64_t>(4886718345u));
    EXPECT_EQ(fs.startTime(44), std::nullopt) << "no such process";
    std::optional<ProcessCredentials> noLoginUid = fs.credentials(43);
    ASSERT_TRUE(noLoginUid);
    EXPECT_EQ(noLoginUid->loginUid, 0xFFFFFFFFu);
}

// Each case is missing, truncated or malformed in a file that credentials() needs, so it must give
// nothing rather than partly filled credentials.
TEST(RealProcFileSystemTest, MalformedFilesGiveNoCredentials) {
    struct Case {
        const char* name;
        std::string status;
        std::string stat;
    };
    std::vector<Case> cases = {
        {"stat cut short", kStatus, "42 (x) S 1 42 77 0"},
        {"stat without parenthesis", kStatus,
         "42 x S 1 42 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5"},
        {"start time not a number", kStatus,
         "42 (x) S 1 42 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 soon 1000"},
        {"no Gid line", "Uid:\t1\t2\t3\t4\n", kStat},
        {"no process", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcDirectory proc;
        // The "no process" case writes no files at all.
        if (!c.stat.empty()) {
            proc.write("42/status", c.status);
            proc.write("42/stat", c.stat);
        }
        EXPECT_FALSE(RealProcFileSystem(proc.root()).credentials(42));
        // "no Gid line" keeps a valid stat, so its start time is still readable and is not checked
        // here.
        if (c.stat != kStat) {
            EXPECT_FALSE(RealProcFileSystem(proc.root()).startTime(42));
        }
    }
}

}  // namespace
}  // namespace varnel
