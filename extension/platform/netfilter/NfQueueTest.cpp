/*
 * Tests NfQueue end to end on real loopback traffic, each test inside a fresh network namespace
 * entered through ScopedNetworkNamespace, with NetfilterRules sending packets from a mangle chain
 * to queue 4310. The fixture opens the queue, installs the rules and starts one reader thread
 * whose handler copies each packet into a deque under a mutex and signals a condition variable.
 * The test thread takes packets with next() and gives the verdicts, so verdicts come from a thread
 * other than the one receiving. TearDown must stop the queue and join the reader before removing
 * the rules. Two standalone tests cover several readers sharing one queue and stop() called before
 * run().
 */
#include "platform/netfilter/NfQueue.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/netfilter/NetnsTestSupport.h"
#include "platform/netfilter/PacketHeaders.h"

namespace varnel {
namespace {

// Every test binds this same queue number, each in its own namespace.
constexpr uint16_t kTestQueue = 4310;
// Bounds every wait in these tests: next(), the reader handshake and each poll, where it becomes
// 10 * 1000 = 10000 ms.
constexpr auto kArrivalLimit = std::chrono::seconds(10);
constexpr uid_t kNobody = 65534;

// An owned copy of a QueuedPacket, whose payload span is valid only during the handler call, so
// the bytes are copied into a vector before the handler returns.
struct Received {
    uint32_t id;
    std::vector<uint8_t> payload;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    uint32_t inInterface;
    uint32_t outInterface;
};

// Closes the descriptor on scope exit, so an ASSERT that returns early leaks no socket; a negative
// descriptor from a failed socket() is not closed.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads back the port the kernel picked when the socket was bound to port 0.
uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Sends one datagram from a fresh socket (so a new connection) created by a child process
// running as `uid`; the child inherits this thread's network namespace.
void sendDatagramAs(uid_t uid, uint16_t port, const std::string& text) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because once the uid is dropped the process may no longer
        // change its groups; exit codes 2 and 3 tell the two failures apart in the status the
        // parent prints.
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(port);
        ssize_t sent =
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // _exit skips the parent's atexit handlers and static destructors, which the forked copy
        // must not run.
        _exit(sent == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Rules and a bound queue in a namespace of the test's own, with a reader thread that records
// every packet; the test thread gives the verdicts.
class NfQueueTest : public ::testing::Test {
  protected:
    // Member order puts namespace_ first, so the queue and the rules are created inside the test's
    // namespace; the reader starts last, once queue_ is set.
    void SetUp() override {
        ASSERT_TRUE(namespace_.entered()) << namespace_.error();
        std::string error;
        queue_ = NfQueue::open(kTestQueue, &error);
        ASSERT_TRUE(queue_) << error;
        ASSERT_TRUE(rules_.install(&error)) << error;
        reader_ = std::thread([this] {
            std::string error;
            bool stopped = queue_->run(
                [this](const QueuedPacket& packet) {
                    std::lock_guard lock(mutex_);
                    arrived_.push_back({packet.id,
                                        {packet.payload.begin(), packet.payload.end()},
                                        packet.uid,
                                        packet.gid,
                                        packet.inInterface,
                                        packet.outInterface});
                    changed_.notify_all();
                },
                &error);
            std::lock_guard lock(mutex_);
            // Written under the mutex; empty when run() returned true after stop(), otherwise the
            // receive error.
            readerError_ = stopped ? "" : error;
        });
    }

    // stop() wakes the reader blocked in recv, and joining it before the rules are removed keeps
    // it from receiving afterwards; readerError_ is read after the join. queue_ is null when SetUp
    // failed before opening it.
    void TearDown() override {
        if (queue_) queue_->stop();
        if (reader_.joinable()) reader_.join();
        std::string error;
        EXPECT_TRUE(rules_.remove(&error)) << error;
        EXPECT_EQ(readerError_, "");
    }

    // The next queued packet, waiting a bounded time.
    std::optional<Received> next() {
        std::unique_lock lock(mutex_);
        // With the predicate, wait_for returns false only when 10 seconds pass with the deque
        // still empty.
        if (!changed_.wait_for(lock, kArrivalLimit, [this] { return !arrived_.empty(); })) {
            return std::nullopt;
        }
        Received packet = std::move(arrived_.front());
        arrived_.pop_front();
        return packet;
    }

    // Gives `verdict` to the packet at OUTPUT and, when it passes, to it again at INPUT (on
    // loopback the first packet of a connection is new at both hooks). Returns the OUTPUT one.
    std::optional<Received> decideOutboundAndInbound(PacketVerdict verdict) {
        // On drop only the OUTPUT copy exists; on accept the same bytes come back at INPUT,
        // arriving on lo, and must be accepted too or the packet never reaches the socket.
        std::optional<Received> outbound = next();
        if (!outbound) return std::nullopt;
        EXPECT_TRUE(queue_->setVerdict(outbound->id, verdict));
        if (verdict == PacketVerdict::accept) {
            std::optional<Received> inbound = next();
            EXPECT_TRUE(inbound);
            if (inbound) {
                EXPECT_EQ(inbound->payload, outbound->payload);
                EXPECT_EQ(inbound->inInterface, if_nametoindex("lo"));
                EXPECT_TRUE(queue_->setVerdict(inbound->id, PacketVerdict::accept));
            }
        }
        return outbound;
    }

    // Destroyed last (members go in reverse order), after the queue and rules, so the thread is
    // back in the host namespace only once they are gone.
    testing::ScopedNetworkNamespace namespace_;
    NetfilterRules rules_{{"mangle", "VARNELTEST", kTestQueue}, systemCommandRunner()};
    std::unique_ptr<NfQueue> queue_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> arrived_;
    std::string readerError_;
};

TEST_F(NfQueueTest, DeliversAcceptedDatagramsWithTheSenderUidAndNeverDroppedOnes) {
    FileDescriptor receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    uint16_t port = boundPort(receiver.get());

    // The dropped datagram is sent first, so the receiver's first read shows whether the drop
    // held.
    sendDatagramAs(kNobody, port, "dropped");
    std::optional<Received> dropped = decideOutboundAndInbound(PacketVerdict::drop);
    ASSERT_TRUE(dropped);
    sendDatagramAs(kNobody, port, "accepted");
    std::optional<Received> accepted = decideOutboundAndInbound(PacketVerdict::accept);
    ASSERT_TRUE(accepted);

    EXPECT_EQ(accepted->uid, std::optional<uint32_t>(kNobody));
    EXPECT_EQ(accepted->gid, std::optional<uint32_t>(kNobody));
    EXPECT_EQ(accepted->outInterface, if_nametoindex("lo"));
    std::optional<PacketHeaders> headers = parsePacketHeaders(accepted->payload);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->protocol, IPPROTO_UDP);
    EXPECT_EQ(headers->destinationAddress, "127.0.0.1");
    EXPECT_EQ(headers->destinationPort, std::optional<uint16_t>(port));

    // Loopback delivers in order: had the dropped datagram passed, it would come first.
    pollfd readable{receiver.get(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(kArrivalLimit.count() * 1000)), 1);
    char buffer[64] = {};
    ssize_t n = recv(receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // A failed recv gives n <= 0; the length is then clamped to 0 so the comparison fails instead
    // of building a string from a negative size.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "accepted");
}

TEST_F(NfQueueTest, QueuesTheSynOfANewTcpConnectionAndCompletesItOnAccept) {
    FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    uint16_t port = boundPort(listener.get());

    // Non-blocking, so connect() returns at once while the SYN waits in the queue for this
    // thread's verdict.
    FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in to = loopback(port);
    connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);

    // Verdicts come from this thread, while the reader thread keeps receiving.
    std::optional<Received> syn = decideOutboundAndInbound(PacketVerdict::accept);
    ASSERT_TRUE(syn);
    std::optional<PacketHeaders> headers = parsePacketHeaders(syn->payload);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->protocol, IPPROTO_TCP);
    EXPECT_EQ(headers->tcpFlags, std::optional<uint8_t>(kTcpSyn));
    EXPECT_EQ(headers->destinationPort, std::optional<uint16_t>(port));
    EXPECT_EQ(headers->sourcePort, std::optional<uint16_t>(boundPort(client.get())));
    EXPECT_EQ(syn->uid, std::optional<uint32_t>(getuid()));

    pollfd connected{client.get(), POLLOUT, 0};
    // POLLOUT becomes ready once the handshake ends, and SO_ERROR 0 means it succeeded rather than
    // failed.
    ASSERT_EQ(poll(&connected, 1, static_cast<int>(kArrivalLimit.count() * 1000)), 1);
    int socketError = -1;
    socklen_t length = sizeof socketError;
    getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &socketError, &length);
    EXPECT_EQ(socketError, 0);
}

// A connection the server reset leaves conntrack an entry that takes a new connection request
// from the same port for a packet of the old connection, not a new one: it is queued all the
// same.
TEST_F(NfQueueTest, AConnectionRequestReusingTheRecentPortsOfAResetOneIsQueued) {
    FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    sockaddr_in server = loopback(boundPort(listener.get()));
    uint16_t clientPort = 0;
    // Round 0 binds port 0 and records the ephemeral port; round 1 binds that same port again,
    // which SO_REUSEADDR permits, to hit the conntrack entry left by the reset.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first connection" : "the same ports again");
        FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int on = 1;
        setsockopt(client.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local = loopback(clientPort);
        ASSERT_EQ(bind(client.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        clientPort = boundPort(client.get());
        connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server);
        std::optional<Received> syn = decideOutboundAndInbound(PacketVerdict::accept);
        ASSERT_TRUE(syn) << "the connection request was not queued";
        EXPECT_EQ(parsePacketHeaders(syn->payload)->sourcePort, clientPort);

        pollfd connected{client.get(), POLLOUT, 0};
        ASSERT_EQ(poll(&connected, 1, static_cast<int>(kArrivalLimit.count() * 1000)), 1);
        FileDescriptor accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(accepted.get(), 0);
        // Linger on with a zero timeout makes closing `accepted` at the end of the round send a
        // reset instead of a normal close.
        linger reset{1, 0};
        setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
}

// Two threads read one queue: while one is still busy with its packet, the other takes the next.
TEST(NfQueueReadersTest, WhileOneReaderHandlesAPacketAnotherTakesTheNext) {
    testing::ScopedNetworkNamespace netns;
    ASSERT_TRUE(netns.entered()) << netns.error();
    std::string error;
    std::unique_ptr<NfQueue> queue = NfQueue::open(kTestQueue, &error);
    ASSERT_TRUE(queue) << error;
    NetfilterRules rules({"mangle", "VARNELTEST", kTestQueue}, systemCommandRunner());
    ASSERT_TRUE(rules.install(&error)) << error;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> handledBy;
    bool firstWaitedForAnother = false;
    // The first packet's handler keeps holding its packet until a packet handled by another thread
    // shows up: with handledBy = [A] the count of A is 1, not below size 1; with [A, B] it is 1 <
    // 2. wait_for releases the mutex meanwhile so the other reader's handler can append.
    auto handler = [&](const QueuedPacket& packet) {
        std::unique_lock lock(mutex);
        handledBy.push_back(std::this_thread::get_id());
        changed.notify_all();
        if (handledBy.size() == 1) {
            firstWaitedForAnother = changed.wait_for(lock, kArrivalLimit, [&] {
                return std::count(handledBy.begin(), handledBy.end(), handledBy.front()) <
                       static_cast<std::ptrdiff_t>(handledBy.size());
            });
        }
        lock.unlock();
        // The verdict is given after unlocking, so a reader never holds the mutex while sending.
        queue->setVerdict(packet.id, PacketVerdict::accept);
    };
    std::vector<std::thread> readers;
    // Sized before the threads start and never resized, so each reader writes its own element.
    std::vector<std::string> errors(2);
    for (std::string& readerError : errors) {
        readers.emplace_back([&] { queue->run(handler, &readerError); });
    }
    FileDescriptor receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    sendDatagramAs(kNobody, boundPort(receiver.get()), "first");
    sendDatagramAs(kNobody, boundPort(receiver.get()), "second");
    {
        std::unique_lock lock(mutex);
        // Four handler calls mean each of the two datagrams was seen at OUTPUT and at INPUT.
        changed.wait_for(lock, kArrivalLimit, [&] { return handledBy.size() >= 4; });
    }
    queue->stop();
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(rules.remove(&error)) << error;
    EXPECT_TRUE(firstWaitedForAnother) << "no other reader took a packet meanwhile";
    EXPECT_EQ(handledBy.size(), 4u) << "each datagram at OUTPUT and at INPUT, once";
    EXPECT_EQ(errors, std::vector<std::string>(2));
}

TEST(NfQueueStopTest, StopBeforeRunMakesRunReturnAtOnce) {
    testing::ScopedNetworkNamespace netns;
    ASSERT_TRUE(netns.entered()) << netns.error();
    std::string error;
    std::unique_ptr<NfQueue> queue = NfQueue::open(kTestQueue, &error);
    ASSERT_TRUE(queue) << error;
    // No reader has been counted yet, so stop() sends no wake-up; run() sees the flag before its
    // first receive and returns true without calling the handler.
    queue->stop();
    EXPECT_TRUE(
        queue->run([](const QueuedPacket&) { ADD_FAILURE() << "no packet expected"; }, &error))
        << error;
}

}  // namespace
}  // namespace varnel
