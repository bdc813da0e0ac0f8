/*
 * Tests identifyProcess and PidPathCache against FakeProcessQueries, whose table each test fills
 * with pids, paths, start times and responsible pids. The fake counts path queries, which shows
 * whether the cache answered or read the path again. Token tests vary the size of tokens built by
 * auditToken, responsible tests vary the responsible process's path, and cache tests cover hits,
 * reused pids, exec, misses, capacity, UTF-8 repair and concurrent callers. Log capture checks
 * what each path writes to the system log and to standard output.
 */
#include "identity/ProcessInfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "identity/IdentityTestSupport.h"
#include "platform/dispatch/PlatformTestSupport.h"

namespace varnel {
namespace {

using testing::auditToken;
using testing::FakeProcessQueries;
using testing::ScopedLogCapture;

constexpr const char* kMalformed = "ERROR: malformed audittoken";

struct TokenSizeCase {
    const char* name;
    size_t size;
    bool accepted;
};

class TokenSizeTest : public ::testing::TestWithParam<TokenSizeCase> {};

// Each case wraps euid 501 and pid 4242 in a token of the given size; only a size whose integer
// division by 4 is 8 is accepted, and each refusal writes exactly the one malformed-token line.
TEST_P(TokenSizeTest, AcceptsOnlyEightWordsAndLogsOnceOtherwise) {
    FakeProcessQueries queries;
    queries.set(4242, "/usr/bin/curl");
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    ScopedLogCapture logs;

    auto identity = identifyProcess(auditToken(501, 4242, GetParam().size), responsible, cache);

    if (GetParam().accepted) {
        ASSERT_TRUE(identity);
        EXPECT_EQ(*identity, (ProcessIdentity{"/usr/bin/curl", "501", std::nullopt}));
        EXPECT_TRUE(logs.system.lines().empty());
    } else {
        EXPECT_FALSE(identity);
        EXPECT_EQ(logs.system.lines(), std::vector<std::string>{kMalformed});
    }
}

// 31 bytes give 31 / 4 = 7 and 36 bytes give 9, so both are refused, while 35 bytes give 8 and
// pass, the three bytes after the eighth word being ignored.
INSTANTIATE_TEST_SUITE_P(Sizes, TokenSizeTest,
                         ::testing::Values(TokenSizeCase{"Empty", 0, false},
                                           TokenSizeCase{"OneWord", 4, false},
                                           TokenSizeCase{"SevenWords", 28, false},
                                           TokenSizeCase{"ThirtyOneBytes", 31, false},
                                           TokenSizeCase{"EightWords", 32, true},
                                           TokenSizeCase{"ThirtyFiveBytes", 35, true},
                                           TokenSizeCase{"NineWords", 36, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An absent token is refused before the size check, so unlike a malformed one it logs nothing.
TEST(IdentifyProcessTest, NoTokenYieldsNothingAndLogsNothing) {
    FakeProcessQueries queries;
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    ScopedLogCapture logs;
    EXPECT_FALSE(identifyProcess(std::nullopt, responsible, cache));
    EXPECT_TRUE(logs.system.lines().empty());
}

// As a signed 32-bit value 0x80000001 would be negative; read as unsigned it prints as 2147483649.
TEST(IdentifyProcessTest, UidIsWordOneAsUnsignedDecimal) {
    FakeProcessQueries queries;
    queries.set(7, "/bin/x");
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    EXPECT_EQ(identifyProcess(auditToken(0, 7), responsible, cache)->uid, "0");
    EXPECT_EQ(identifyProcess(auditToken(0x80000001u, 7), responsible, cache)->uid, "2147483649");
}

struct ResponsibleCase {
    const char* name;
    std::optional<std::string> responsiblePath;  // absent: the responsible process has exited
    std::optional<std::string> expectedRpath;
};

class ResponsiblePathTest : public ::testing::TestWithParam<ResponsibleCase> {};

// Process 4242 names 4200 as responsible; 4200 is added only when the case gives it a path,
// otherwise its path lookup finds nothing.
TEST_P(ResponsiblePathTest, ReportsTheResponsibleProcessUnlessIgnoredOrUnknown) {
    FakeProcessQueries queries;
    queries.set(4242, "/usr/bin/curl", 1, 4200);
    if (GetParam().responsiblePath) {
        queries.set(4200, *GetParam().responsiblePath);
    }
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    auto identity = identifyProcess(auditToken(501, 4242), responsible, cache);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->path, "/usr/bin/curl");
    EXPECT_EQ(identity->rpath, GetParam().expectedRpath);
}

// The cases expect a listed path to match only as a whole, exactly: a longer name, another folder,
// a prefix before the path or other letter case is still reported as rpath.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResponsiblePathTest,
    ::testing::Values(
        ResponsibleCase{"OtherProgram", "/opt/Browser/browser", "/opt/Browser/browser"},
        ResponsibleCase{"Terminal",
                        "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
                        std::nullopt},
        ResponsibleCase{"Sshd", "/usr/sbin/sshd", std::nullopt},
        // A program typed into a shell, a terminal or a remote session answers for itself.
        ResponsibleCase{"Bash", "/usr/bin/bash", std::nullopt},
        ResponsibleCase{"DashAsBinSh", "/bin/dash", std::nullopt},
        ResponsibleCase{"Zsh", "/usr/bin/zsh", std::nullopt},
        ResponsibleCase{"TerminalServer", "/usr/libexec/gnome-terminal-server", std::nullopt},
        ResponsibleCase{"Tmux", "/usr/bin/tmux", std::nullopt},
        ResponsibleCase{"SshSession", "/usr/lib/openssh/sshd-session", std::nullopt},
        ResponsibleCase{"Sudo", "/usr/bin/sudo", std::nullopt},
        ResponsibleCase{"PathThatOnlyStartsWithListedPath", "/usr/bin/bashful", "/usr/bin/bashful"},
        ResponsibleCase{"ListedNameInOtherFolder", "/opt/bin/bash", "/opt/bin/bash"},
        ResponsibleCase{"ListedPathOfAnotherMountNamespace", "mnt:[4026532001]/usr/bin/bash",
                        "mnt:[4026532001]/usr/bin/bash"},
        ResponsibleCase{"ListedPathInOtherCase", "/usr/sbin/SSHD", "/usr/sbin/SSHD"},
        ResponsibleCase{"ResponsibleProcessGone", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no responsible pid set, the fake answers with the pid itself, so rpid equals pid and the
// second path lookup is skipped, leaving one path query.
TEST(IdentifyProcessTest, OwnResponsibleProcessMeansOnePathLookupAndNoRpath) {
    FakeProcessQueries queries;
    queries.set(4242, "/usr/bin/curl");
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    auto identity = identifyProcess(auditToken(501, 4242), responsible, cache);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->rpath);
    EXPECT_EQ(queries.pathQueries(), 1);
}

// The responsible query fails with ESRCH, so XPCInfo prints that error's text and
// getResponsiblePID falls back to 4242; the identity stays, with no rpath.
TEST(IdentifyProcessTest, FailedResponsibleQueryPrintsOneErrorLineAndKeepsIdentity) {
    FakeProcessQueries queries;
    queries.set(4242, "/usr/bin/curl", 1, 4200, ESRCH);
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    ScopedLogCapture logs;
    auto identity = identifyProcess(auditToken(501, 4242), responsible, cache);
    EXPECT_EQ(identity, (ProcessIdentity{"/usr/bin/curl", "501", std::nullopt}));
    EXPECT_EQ(logs.standardOut.lines(), std::vector<std::string>{"Error: No such process\n"});
}

// In an empty table the cache finds no instance for 4242, so there is no path and no identity.
TEST(IdentifyProcessTest, ExitedProcessYieldsNothing) {
    FakeProcessQueries queries;
    XPCInfo responsible(queries);
    PidPathCache cache(queries);
    EXPECT_FALSE(identifyProcess(auditToken(501, 4242), responsible, cache));
}

// The second call finds an entry with the same instance and makes no path query.
TEST(PidPathCacheTest, HitIsAnsweredWithoutAPathQuery) {
    FakeProcessQueries queries;
    queries.set(10, "/usr/bin/a");
    PidPathCache cache(queries);
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/a");
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/a");
    EXPECT_EQ(queries.pathQueries(), 1);
}

// Start time 100, then 200, makes the stored instance stale, so the path is read once more and the
// new entry then answers: two path queries in all.
TEST(PidPathCacheTest, ReusedPidIsAnsweredWithTheNewProcessPath) {
    FakeProcessQueries queries;
    queries.set(10, "/usr/bin/old", 100);
    PidPathCache cache(queries);
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/old");
    queries.set(10, "/usr/bin/new", 200);
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/new");
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/new");
    EXPECT_EQ(queries.pathQueries(), 2);
}

// exec keeps the start time, but the fake gives the process a new executable identity, so the
// instance still differs and the new path is read.
TEST(PidPathCacheTest, ExecIsAnsweredWithTheNewProgramPath) {
    FakeProcessQueries queries;
    queries.set(10, "/usr/bin/python3", 100);
    PidPathCache cache(queries);
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/python3");
    queries.exec(10, "/usr/bin/curl");
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/curl");
    EXPECT_EQ(cache.pathForPID(10), "/usr/bin/curl");
    EXPECT_EQ(queries.pathQueries(), 2);
}

// pid 11 has no instance, so no path query is made and nothing is stored; once the fake has it,
// its path is read and stored.
TEST(PidPathCacheTest, MissIsNotStoredAndAsksAgain) {
    FakeProcessQueries queries;
    queries.set(10, "/usr/bin/a");
    PidPathCache cache(queries);
    EXPECT_FALSE(cache.pathForPID(11));
    EXPECT_EQ(cache.size(), 0u);
    queries.set(11, "/usr/bin/b");
    EXPECT_EQ(cache.pathForPID(11), "/usr/bin/b");
    EXPECT_EQ(cache.size(), 1u);
}

// With capacity 4, pids 1 to 4 fill the cache, 5 finds it full and empties it, 6 to 8 fill it
// again, 9 empties it and 10 joins it, leaving 9 and 10. So 10 is a hit and 1 needs a new path
// query.
TEST(PidPathCacheTest, HoldsAtMostItsCapacityAndStillAnswersEveryPid) {
    constexpr size_t kCapacity = 4;
    FakeProcessQueries queries;
    auto pathOf = [](int32_t pid) { return "/bin/p" + std::to_string(pid); };
    for (int32_t pid = 1; pid <= 10; ++pid) {
        queries.set(pid, pathOf(pid));
    }
    PidPathCache cache(queries, kCapacity);
    // Filled, then asked again: the pids it holds are answered from it, without emptying it.
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t pid = 1; pid <= 4; ++pid) {
            EXPECT_EQ(cache.pathForPID(pid), pathOf(pid));
        }
    }
    EXPECT_EQ(queries.pathQueries(), 4);
    EXPECT_EQ(cache.size(), kCapacity);
    for (int32_t pid = 5; pid <= 10; ++pid) {
        EXPECT_EQ(cache.pathForPID(pid), pathOf(pid));
        EXPECT_LE(cache.size(), kCapacity);
    }
    // The pid that made room is kept; one dropped for it is read again.
    const int queriesBefore = queries.pathQueries();
    EXPECT_EQ(cache.pathForPID(10), pathOf(10));
    EXPECT_EQ(queries.pathQueries(), queriesBefore);
    EXPECT_EQ(cache.pathForPID(1), pathOf(1));
    EXPECT_EQ(queries.pathQueries(), queriesBefore + 1);
}

// Each path is read twice, so the stored text must be the repaired one too. In the overlong case
// 0xE0 needs a second byte of 0xA0 or more, so 0x80 fails and becomes a second replacement.
TEST(PidPathCacheTest, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string raw, expected;
    };
    const std::vector<Case> cases = {
        {"/opt/caf\xC3\xA9", "/opt/caf\xC3\xA9"},  // well-formed kept
        {"/opt/a\xFF"
         "b",
         "/opt/a\xEF\xBF\xBD"
         "b"},                                                               // stray byte
        {"/opt/\xE0\x80x", "/opt/\xEF\xBF\xBD\xEF\xBF\xBDx"},                // overlong lead
        {"/opt/\xE2\x82", "/opt/\xEF\xBF\xBD"},                              // truncated at end
        {"/opt/\xED\xA0\x80", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    FakeProcessQueries queries;
    PidPathCache cache(queries);
    int32_t pid = 1;
    for (const Case& c : cases) {
        queries.set(pid, c.raw);
        EXPECT_EQ(cache.pathForPID(pid), c.expected) << c.raw;
        EXPECT_EQ(cache.pathForPID(pid), c.expected) << "stored form of " << c.raw;
        ++pid;
    }
}

// 400 distinct pids stay below the default capacity of 4096, so no clear happens and every pid
// ends up stored; wrong counts any call that got a path other than its own pid's.
TEST(PidPathCacheTest, ConcurrentCallsForDistinctPidsEachGetTheirOwnPath) {
    constexpr int kThreads = 8;
    constexpr int kPidsPerThread = 50;
    FakeProcessQueries queries;
    for (int pid = 1; pid <= kThreads * kPidsPerThread; ++pid) {
        queries.set(pid, "/bin/p" + std::to_string(pid));
    }
    PidPathCache cache(queries);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kPidsPerThread; ++i) {
                int pid = t * kPidsPerThread + i;
                if (cache.pathForPID(pid) != "/bin/p" + std::to_string(pid)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache.size(), static_cast<size_t>(kThreads * kPidsPerThread));
}

}  // namespace
}  // namespace varnel
