#include "platform/bpf/SocketOwnerMap.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/ExecutableIdentity.h"
#include "platform/process/ProcFileSystem.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwner.h"
#include "platform/process/TestSockets.h"

namespace varnel {
namespace {

// Loads the programs once for the whole suite. One listener is made before they are attached:
// the kernel never saw it being created or bound.
class SocketOwnerMapTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        earlyListener_ = new Socket(AF_INET, SOCK_STREAM);
        earlyListener_->bindTo("127.0.0.1");
        listen(earlyListener_->fd(), 4);
        map_ = openSocketOwnerMap(whyNot_).release();
    }
    static void TearDownTestSuite() {
        delete map_;
        delete earlyListener_;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
        ASSERT_NE(map_, nullptr) << whyNot_;
        std::string error;
        diag_ = SocketDiag::open(&error);
        ASSERT_TRUE(diag_) << error;
    }

    // The cookie of the local socket of a flow from `socket` to `remote`.
    uint64_t cookieOf(const Socket& socket, uint8_t protocol, const std::string& remoteAddress,
                      uint16_t remotePort) {
        auto [address, port] = socket.local();
        int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
        std::optional<SocketEntry> entry =
            diag_->find({family, protocol, address, port, remoteAddress, remotePort});
        EXPECT_TRUE(entry) << address << " " << port;
        EXPECT_TRUE(entry && entry->cookie != 0);
        return entry ? entry->cookie : 0;
    }

    static SocketOwnerRecords* map_;
    static Socket* earlyListener_;
    static std::string whyNot_;
    RealProcFileSystem proc_;
    std::unique_ptr<SocketDiag> diag_;
};

SocketOwnerRecords* SocketOwnerMapTest::map_ = nullptr;
Socket* SocketOwnerMapTest::earlyListener_ = nullptr;
std::string SocketOwnerMapTest::whyNot_;

TEST_F(SocketOwnerMapTest, RecordsTheConnectingAndTheListeningProcessAsTheyAre) {
    uint32_t loginUid = 0xFFFFFFFF;
    std::ifstream("/proc/self/loginuid") >> loginUid;

    for (const std::string loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        int family = loopback == "::1" ? AF_INET6 : AF_INET;
        Socket listener(family, SOCK_STREAM);
        ASSERT_TRUE(listener.bindTo(loopback));
        ASSERT_EQ(listen(listener.fd(), 4), 0);
        uint16_t serverPort = listener.local().second;
        Socket client(family, SOCK_STREAM);
        ASSERT_TRUE(client.connectTo(loopback, serverPort));
        auto [clientAddress, clientPort] = client.local();

        for (uint64_t cookie : {cookieOf(client, IPPROTO_TCP, loopback, serverPort),
                                cookieOf(listener, IPPROTO_TCP, clientAddress, clientPort)}) {
            std::optional<SocketOwnerRecord> record = map_->lookup(cookie);
            ASSERT_TRUE(record);
            const ProcessCredentials& owner = record->credentials;
            EXPECT_EQ(owner.pid, getpid());
            EXPECT_EQ(owner.startTime, proc_.startTime(getpid()));
            EXPECT_EQ(owner.realUid, getuid());
            EXPECT_EQ(owner.effectiveUid, geteuid());
            EXPECT_EQ(owner.realGid, getgid());
            EXPECT_EQ(owner.effectiveGid, getegid());
            EXPECT_EQ(owner.sessionId, static_cast<uint32_t>(getsid(0)));
            EXPECT_EQ(owner.loginUid, loginUid);
            EXPECT_EQ(record->executable, fileIdentity("/proc/self/exe"));
        }
    }
}

TEST_F(SocketOwnerMapTest, ASocketFromBeforeTheProgramsIsFoundThroughProc) {
    Socket client(AF_INET, SOCK_STREAM);
    uint16_t port = earlyListener_->local().second;
    ASSERT_TRUE(client.connectTo("127.0.0.1", port));
    auto [clientAddress, clientPort] = client.local();
    EXPECT_FALSE(map_->lookup(cookieOf(*earlyListener_, IPPROTO_TCP, clientAddress, clientPort)));

    SocketOwner owner(*diag_, proc_, map_);
    std::optional<ProcessCredentials> found =
        owner.owner({AF_INET, IPPROTO_TCP, "127.0.0.1", port, clientAddress, clientPort});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, getpid());
}

TEST_F(SocketOwnerMapTest, AReleasedSocketIsForgotten) {
    Socket listener(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(listener.bindTo("127.0.0.1"));
    uint64_t cookie = 0;
    {
        Socket client(AF_INET, SOCK_DGRAM);
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener.local().second));
        cookie = cookieOf(client, IPPROTO_UDP, "127.0.0.1", listener.local().second);
        ASSERT_TRUE(map_->lookup(cookie));
    }
    EXPECT_FALSE(map_->lookup(cookie));
}

// The parent makes the socket and binds the UDP one; a child it forks uses it, tells the parent,
// and waits to be ended. The child is the owner; once it has exited, the parent, which still
// holds the socket, is found through /proc.
TEST_F(SocketOwnerMapTest, TheProcessThatConnectsOrSendsOwnsAPassedSocket) {
    struct Case {
        const char* name;
        int type;
    };
    const Case cases[] = {{"tcp connect", SOCK_STREAM}, {"udp sendto", SOCK_DGRAM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t protocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        Socket server(AF_INET, c.type);
        ASSERT_TRUE(server.bindTo("127.0.0.1"));
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(listen(server.fd(), 4), 0);
        }
        uint16_t serverPort = server.local().second;
        Socket passed(AF_INET, c.type);
        if (c.type == SOCK_DGRAM) {
            ASSERT_TRUE(passed.bindTo("127.0.0.1"));
        }

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool used = c.type == SOCK_STREAM ? passed.connectTo("127.0.0.1", serverPort)
                                              : passed.sendTo("127.0.0.1", serverPort);
            char done = used ? 'y' : 'n';
            if (write(ready[1], &done, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char done = 0;
        ASSERT_EQ(read(ready[0], &done, 1), 1);
        close(ready[0]);
        EXPECT_EQ(done, 'y');

        FlowEndpoints flow{AF_INET,     protocol,  "127.0.0.1", passed.local().second,
                           "127.0.0.1", serverPort};
        std::optional<SocketOwnerRecord> record =
            map_->lookup(cookieOf(passed, protocol, "127.0.0.1", serverPort));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->credentials.pid, child);
        SocketOwner owner(*diag_, proc_, map_);
        std::optional<ProcessCredentials> whileRunning = owner.owner(flow);
        ASSERT_TRUE(whileRunning);
        EXPECT_EQ(whileRunning->pid, child);

        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::optional<ProcessCredentials> afterExit = owner.owner(flow);
        ASSERT_TRUE(afterExit);
        EXPECT_EQ(afterExit->pid, getpid());
    }
}

}  // namespace
}  // namespace varnel
