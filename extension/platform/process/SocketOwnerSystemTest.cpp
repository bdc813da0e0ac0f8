/*
 * Runs SocketOwner against the live kernel socket table through SocketDiag and the real /proc,
 * with no socket owner records. Each test opens sockets in this process and checks that their
 * flows, from either end, yield an audit token whose words match this process's own ids, and that
 * flows with no matching local socket yield none. SetUp fails the test when SocketDiag cannot be
 * opened.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/ProcFileSystem.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwner.h"
#include "platform/process/TestSockets.h"

namespace varnel {
namespace {

// Reads the 32-bit word at `index` in host byte order from byte offset index * 4; index 5, for
// example, reads bytes 20 to 23.
uint32_t word(const AuditToken& token, int index) {
    uint32_t value = 0;
    std::memcpy(&value, token.data() + index * 4, sizeof value);
    return value;
}

class SocketOwnerSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        diag_ = SocketDiag::open(&error);
        ASSERT_TRUE(diag_) << error;
        owner_ = std::make_unique<SocketOwner>(*diag_, proc_);
    }

    // The flow's token must be this test process's.
    void expectOwnToken(const FlowEndpoints& flow) {
        std::optional<AuditToken> token = owner_->auditToken(flow);
        ASSERT_TRUE(token) << flow.localAddress << " " << flow.localPort << " -> "
                           << flow.remoteAddress << " " << flow.remotePort;
        // Word layout checked here: 0 login uid, 1 effective uid, 2 effective gid, 3 real uid, 4
        // real gid, 5 pid, 6 session id.
        EXPECT_EQ(word(*token, 5), static_cast<uint32_t>(getpid()));
        EXPECT_EQ(word(*token, 1), geteuid());
        EXPECT_EQ(word(*token, 2), getegid());
        EXPECT_EQ(word(*token, 3), getuid());
        EXPECT_EQ(word(*token, 4), getgid());
        EXPECT_EQ(word(*token, 6), static_cast<uint32_t>(getsid(0)));
        // When /proc/self/loginuid cannot be opened, the extraction leaves this at 0xFFFFFFFF, the
        // value the token holds for a process with no login uid.
        uint32_t loginUid = 0xFFFFFFFF;
        std::ifstream("/proc/self/loginuid") >> loginUid;
        EXPECT_EQ(word(*token, 0), loginUid);
    }

    RealProcFileSystem proc_;
    std::unique_ptr<SocketDiag> diag_;
    std::unique_ptr<SocketOwner> owner_;
};

TEST_F(SocketOwnerSystemTest, FindsTheTestsOwnTcpSocketsOnBothEnds) {
    for (const std::string loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        int family = loopback == "::1" ? AF_INET6 : AF_INET;
        Socket listener(family, SOCK_STREAM);
        ASSERT_TRUE(listener.bindTo(loopback));
        ASSERT_EQ(listen(listener.fd(), 4), 0);
        Socket client(family, SOCK_STREAM);
        // The client connects to the port the listener was given at bind time.
        ASSERT_TRUE(client.connectTo(loopback, listener.local().second));
        auto [clientAddress, clientPort] = client.local();
        uint16_t serverPort = listener.local().second;

        // The client end: its own ephemeral address and port, with the listener's port as the
        // remote.
        expectOwnToken({family, IPPROTO_TCP, clientAddress, clientPort, loopback, serverPort});
        // Not yet accepted, the server end has no socket of its own: the listener answers.
        expectOwnToken({family, IPPROTO_TCP, loopback, serverPort, clientAddress, clientPort});
    }
}

// Three ways to match a UDP socket: by exact local address, through a wildcard binding, and
// through a connected socket's four-tuple.
TEST_F(SocketOwnerSystemTest, FindsConnectedAndMerelyBoundUdpSockets) {
    Socket bound(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(bound.bindTo("127.0.0.1"));
    Socket wildcard(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(wildcard.bindTo("0.0.0.0"));
    Socket connected(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(connected.connectTo("::1", bound.local().second));

    // Remote port 9 is only a placeholder: nothing is connected to it, so the flow must be matched
    // by the socket bound to the local address and port.
    expectOwnToken({AF_INET, IPPROTO_UDP, "127.0.0.1", bound.local().second, "127.0.0.1", 9});
    expectOwnToken({AF_INET, IPPROTO_UDP, "127.0.0.1", wildcard.local().second, "127.0.0.1", 9});
    auto [address, port] = connected.local();
    expectOwnToken({AF_INET6, IPPROTO_UDP, address, port, "::1", bound.local().second});
}

TEST_F(SocketOwnerSystemTest, AFlowWithoutALocalSocketHasNoToken) {
    Socket bound(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(bound.bindTo("127.0.0.1"));
    uint16_t port = bound.local().second;
    struct Case {
        const char* name;
        FlowEndpoints flow;
    };
    std::vector<Case> cases = {
        {"tcp where only udp is bound", {AF_INET, IPPROTO_TCP, "127.0.0.1", port, "127.0.0.1", 9}},
        {"udp on another local address", {AF_INET, IPPROTO_UDP, "127.0.0.2", port, "127.0.0.1", 9}},
        {"icmp", {AF_INET, IPPROTO_ICMP, "127.0.0.1", port, "127.0.0.1", 9}},
        {"unparsable address", {AF_INET, IPPROTO_UDP, "::1", port, "127.0.0.1", 9}},
    };
    // Each case has a plausible local port but no matching socket, and must give no token rather
    // than some other socket's owner.
    for (const Case& c : cases) EXPECT_FALSE(owner_->auditToken(c.flow)) << c.name;
}

}  // namespace
}  // namespace varnel
