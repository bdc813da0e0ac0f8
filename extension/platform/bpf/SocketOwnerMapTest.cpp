/*
 * Tests, run as root, that the socket-owner record from openSocketOwnerMap names the process that
 * makes, connects or sends from a socket, and forgets the socket once it is closed. The suite
 * loads the record once in SetUpTestSuite and shares it through static members. Each test either
 * finds a socket's cookie through the socket diagnostics interface and looks it up in the record,
 * or looks up an outbound TCP connection by its addresses. SocketOwner is checked for falling back
 * to /proc when the record has nothing or its process has exited. Forked children stand in for a
 * process given a socket and for another network namespace.
 */
#include "platform/bpf/SocketOwnerMap.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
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
        // Without root nothing is loaded and map_ stays null; SetUp then skips every test before
        // map_ is read.
        if (geteuid() != 0) return;
        // Made and bound before openSocketOwnerMap runs, so
        // ASocketFromBeforeTheProgramsIsFoundThroughProc has a listener the programs never saw.
        earlyListener_ = new Socket(AF_INET, SOCK_STREAM);
        earlyListener_->bindTo("127.0.0.1");
        listen(earlyListener_->fd(), 4);
        // Kept as a raw static pointer so it lasts the whole suite; deleting it in
        // TearDownTestSuite is harmless when it is null because loading failed or was skipped.
        map_ = openSocketOwnerMap(whyNot_).release();
    }
    static void TearDownTestSuite() {
        // Deleting the record ends the programs' attachment, since they stay attached only while
        // the result lives.
        delete map_;
        delete earlyListener_;
    }
    void SetUp() override {
        // The skip comes before the null check, so a non-root run is reported as skipped and a
        // failed load as a failure that shows whyNot_.
        if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
        ASSERT_NE(map_, nullptr) << whyNot_;
        std::string error;
        // Each test opens a fresh diagnostics handle, which cookieOf and SocketOwner use.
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
        // EXPECT is used instead of ASSERT because the helper returns a value; on a miss the test
        // fails and 0 is returned instead.
        EXPECT_TRUE(entry) << address << " " << port;
        EXPECT_TRUE(entry && entry->cookie != 0);
        return entry ? entry->cookie : 0;
    }

    static SocketOwnerRecords* map_;
    static Socket* earlyListener_;
    static std::string whyNot_;
    // Gives start times as /proc reports them, to compare with the record, and is the /proc source
    // that SocketOwner falls back on.
    RealProcFileSystem proc_;
    std::unique_ptr<SocketDiag> diag_;
};

SocketOwnerRecords* SocketOwnerMapTest::map_ = nullptr;
Socket* SocketOwnerMapTest::earlyListener_ = nullptr;
std::string SocketOwnerMapTest::whyNot_;

TEST_F(SocketOwnerMapTest, RecordsTheConnectingAndTheListeningProcessAsTheyAre) {
    // Stays 0xFFFFFFFF when /proc/self/loginuid cannot be read, which is also how the kernel
    // reports an unset login uid.
    uint32_t loginUid = 0xFFFFFFFF;
    std::ifstream("/proc/self/loginuid") >> loginUid;

    // The same checks run for IPv4 and IPv6 loopback.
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

        // Both ends are checked: the client's socket, and the server side of the connection, found
        // by the listener's local address with the client's address as remote. Each must name this
        // process.
        for (uint64_t cookie : {cookieOf(client, IPPROTO_TCP, loopback, serverPort),
                                cookieOf(listener, IPPROTO_TCP, clientAddress, clientPort)}) {
            std::optional<SocketOwnerRecord> record = map_->lookup(cookie);
            ASSERT_TRUE(record);
            const ProcessCredentials& owner = record->credentials;
            EXPECT_EQ(owner.pid, getpid());
            // The start time must match /proc's too, so the record identifies this run of the
            // process and not only its pid.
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
    // The server side of this connection comes from the early listener, and the test expects the
    // record to have nothing for it.
    EXPECT_FALSE(map_->lookup(cookieOf(*earlyListener_, IPPROTO_TCP, clientAddress, clientPort)));

    // With no record to go on, SocketOwner must still find this process, through /proc.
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
        // A connected UDP socket is recorded too; its cookie is kept for the lookup after the
        // socket is gone.
        cookie = cookieOf(client, IPPROTO_UDP, "127.0.0.1", listener.local().second);
        ASSERT_TRUE(map_->lookup(cookie));
    }
    // The client was closed at the end of the block above, so its record must be gone.
    EXPECT_FALSE(map_->lookup(cookie));
}

// Outbound TCP connections are recorded by their addresses as they connect, with their socket
// and its owner, until the socket is closed; the flow's addresses are those its packets show.
TEST_F(SocketOwnerMapTest, AConnectionIsFoundByItsAddressesWhileItsSocketIsOpen) {
    // The server and client families may differ. connectTo is the address the client dials;
    // flowFamily and flowAddress are the addresses as the packets show them.
    struct Case {
        const char* name;
        int serverFamily;
        int clientFamily;
        const char* connectTo;
        int flowFamily;
        const char* flowAddress;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv6", AF_INET6, AF_INET6, "::1", AF_INET6, "::1"},
        {"an IPv6 socket to an IPv4 address", AF_INET, AF_INET6, "::ffff:127.0.0.1", AF_INET,
         "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket listener(c.serverFamily, SOCK_STREAM);
        ASSERT_TRUE(listener.bindTo(c.serverFamily == AF_INET ? "127.0.0.1" : "::1"));
        ASSERT_EQ(listen(listener.fd(), 4), 0);
        const uint16_t serverPort = listener.local().second;
        FlowEndpoints flow;
        {
            Socket client(c.clientFamily, SOCK_STREAM);
            ASSERT_TRUE(client.connectTo(c.connectTo, serverPort));
            // On loopback the local and remote addresses are the same; only the ports tell the two
            // ends apart.
            flow = {c.flowFamily,          IPPROTO_TCP,   c.flowAddress,
                    client.local().second, c.flowAddress, serverPort};
            std::optional<RecordedConnection> connection = map_->connection(flow);
            ASSERT_TRUE(connection);
            // cookieOf takes the family from the client socket's own local address, so the IPv6
            // client is found in its mapped form.
            EXPECT_EQ(connection->cookie, cookieOf(client, IPPROTO_TCP, c.connectTo, serverPort));
            EXPECT_EQ(connection->owner.credentials.pid, getpid());
            EXPECT_EQ(connection->owner.credentials.startTime, proc_.startTime(getpid()));
            // The owner's subject must be marked as taken when the socket connected.
            EXPECT_TRUE(connection->owner.connectSubject);

            // Changing one field at a time shows that the lookup needs every address to match.
            FlowEndpoints otherPort = flow;
            ++otherPort.remotePort;
            EXPECT_FALSE(map_->connection(otherPort));
            FlowEndpoints udp = flow;
            // Only TCP connections are recorded, so the same addresses under UDP find nothing.
            udp.protocol = IPPROTO_UDP;
            EXPECT_FALSE(map_->connection(udp));
        }
        // The client was closed at the end of the block above, and its entry must go with it.
        EXPECT_FALSE(map_->connection(flow)) << "forgotten as its socket is closed";
    }
}

// A socket whose connection was refused may connect again, elsewhere: the refused attempt's
// addresses no longer stand for it.
TEST_F(SocketOwnerMapTest, ASocketThatConnectsAgainIsFoundOnlyByItsNewAddresses) {
    Socket listener(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener.bindTo("127.0.0.1"));
    ASSERT_EQ(listen(listener.fd(), 4), 0);
    Socket notListening(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(notListening.bindTo("127.0.0.1"));
    uint16_t localPort = 0;
    {
        // The probe binds to get a free port and then closes, so the client can bind that port by
        // number below.
        Socket probe(AF_INET, SOCK_STREAM);
        ASSERT_TRUE(probe.bindTo("127.0.0.1"));
        localPort = probe.local().second;
    }
    // Bound to a port named, which it keeps through a failed attempt: one port for both.
    Socket client(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client.bindTo("127.0.0.1", localPort));
    // notListening is bound but never listens, so this connect on loopback is refused.
    ASSERT_FALSE(client.connectTo("127.0.0.1", notListening.local().second));
    ASSERT_TRUE(client.connectTo("127.0.0.1", listener.local().second));
    // The second attempt keeps the bound local port, so the two attempts differ only in their
    // remote port.
    EXPECT_TRUE(map_->connection(
        {AF_INET, IPPROTO_TCP, "127.0.0.1", localPort, "127.0.0.1", listener.local().second}));
    // The refused attempt's addresses must no longer find the socket.
    EXPECT_FALSE(map_->connection(
        {AF_INET, IPPROTO_TCP, "127.0.0.1", localPort, "127.0.0.1", notListening.local().second}));
}

// The loopback interface of a fresh network namespace is down; brought up to connect over it.
bool loopbackUp() {
    // Any socket serves as a handle for the interface ioctls.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    // Copying at most IFNAMSIZ - 1 bytes leaves the zeroed last byte as the terminator.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first, so setting IFF_UP keeps the others; if the read fails, the write
    // is skipped.
    bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    close(probe);
    return up;
}

// A container's connection may have the same addresses as one of ours: only the extension's own
// network namespace is recorded.
TEST_F(SocketOwnerMapTest, AConnectionOfAnotherNetworkNamespaceIsNotTakenForOurs) {
    // The child sends its two ports to the parent over this pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a new network namespace the child gets its own loopback. Any failure exits, which
        // closes the child's end of the pipe, so the parent's read comes back short.
        if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) _exit(1);
        Socket listener(AF_INET, SOCK_STREAM);
        if (!listener.bindTo("127.0.0.1") || listen(listener.fd(), 4) != 0) _exit(1);
        Socket client(AF_INET, SOCK_STREAM);
        if (!client.connectTo("127.0.0.1", listener.local().second)) _exit(1);
        // The client's local port first, then the server's port, matching the order of the
        // parent's lookup below.
        uint16_t ports[2] = {client.local().second, listener.local().second};
        if (write(report[1], ports, sizeof ports) != sizeof ports) _exit(1);
        // Keeps the connection open while the parent looks it up; the parent ends the child with
        // SIGKILL.
        pause();
        _exit(0);
    }
    close(report[1]);
    uint16_t ports[2] = {};
    const bool reported = read(report[0], ports, sizeof ports) == sizeof ports;
    close(report[0]);
    if (reported) {
        // The same addresses made in this namespace would be found; the connection key includes
        // the network namespace, so the child's must not be.
        EXPECT_FALSE(
            map_->connection({AF_INET, IPPROTO_TCP, "127.0.0.1", ports[0], "127.0.0.1", ports[1]}));
    }
    // The child is killed and reaped whether or not it reported, so a failing run leaves no
    // process behind; the assert comes only after that.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(reported) << "the child could not connect in a network namespace of its own";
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
        // The UDP socket is bound in the parent so it has a local port before the child sends. For
        // TCP, the child's connect picks the port, and the parent reads it afterwards through the
        // shared socket.
        if (c.type == SOCK_DGRAM) {
            ASSERT_TRUE(passed.bindTo("127.0.0.1"));
        }

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child uses the socket it inherited through fork, which is the same socket the
            // parent holds.
            bool used = c.type == SOCK_STREAM ? passed.connectTo("127.0.0.1", serverPort)
                                              : passed.sendTo("127.0.0.1", serverPort);
            char done = used ? 'y' : 'n';
            if (write(ready[1], &done, 1) != 1) _exit(1);
            // Keeps the child alive as the recorded owner until the parent kills it.
            pause();
            _exit(0);
        }
        close(ready[1]);
        char done = 0;
        // Blocks until the child has connected or sent, so the lookups below see what it did.
        ASSERT_EQ(read(ready[0], &done, 1), 1);
        close(ready[0]);
        EXPECT_EQ(done, 'y');

        FlowEndpoints flow{AF_INET,     protocol,  "127.0.0.1", passed.local().second,
                           "127.0.0.1", serverPort};
        std::optional<SocketOwnerRecord> record =
            map_->lookup(cookieOf(passed, protocol, "127.0.0.1", serverPort));
        ASSERT_TRUE(record);
        // The record names the child, the process that connected or sent, and not the parent that
        // made the socket.
        EXPECT_EQ(record->credentials.pid, child);
        SocketOwner owner(*diag_, proc_, map_);
        std::optional<ProcessCredentials> whileRunning = owner.owner(flow);
        ASSERT_TRUE(whileRunning);
        EXPECT_EQ(whileRunning->pid, child);

        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // Once the child is reaped, SocketOwner must fall back to /proc and find the parent, which
        // still holds the socket.
        std::optional<ProcessCredentials> afterExit = owner.owner(flow);
        ASSERT_TRUE(afterExit);
        EXPECT_EQ(afterExit->pid, getpid());
    }
}

}  // namespace
}  // namespace varnel
