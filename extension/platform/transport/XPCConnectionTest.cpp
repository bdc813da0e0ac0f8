/*
 * Tests NSXPCConnection and NSXPCListener end to end inside one process. The XPCConnectionTest
 * fixture exports four handlers on every connection its RecordingDelegate accepts: register:
 * answers [true], setInboundFirewallStatusWithFilterInbound: records its Boolean, block: waits
 * until the fixture releases it, and hold: keeps its reply handle so a test can answer later. Each
 * test drives the listener either through a client NSXPCConnection or through a RawClient that
 * writes JSON-RPC lines directly. It then checks the delegate's counts, the recorded values and
 * the captured log lines. syncCall wraps one synchronous proxy call into a CallOutcome.
 */
#include "platform/transport/XPCConnection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

#include "platform/dispatch/PlatformTestSupport.h"
#include "platform/transport/ControlSocket.h"
#include "platform/transport/XPCListener.h"
#include "platform/transport/XPCTestSupport.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::eventually;

// The listener and every client in these tests use this name, except the missing-service test.
constexpr const char* kService = "group.test.varnel.extension";

class XPCConnectionTest : public ::testing::Test {
  protected:
    // Handlers run on the accepted connection's thread. Those that touch received_ or held_ take
    // mutex_, because the test reads the same vectors from its own thread.
    XPCConnectionTest() {
        auto exported = std::make_shared<XPCMethodDispatcher>();
        exported->setHandler("register:", [](const json&, const XPCReply& reply) {
            reply({true});
            return XPCCallStatus::accepted();
        });
        // Returns invalidParams for anything other than exactly one Boolean, such as ["yes"] or
        // [1]. A request gets an error reply; a notification only gets a log line, as the
        // bad-input test checks.
        exported->setHandler("setInboundFirewallStatusWithFilterInbound:",
                             [this](const json& params, const XPCReply&) {
                                 if (params.size() != 1 || !params[0].is_boolean()) {
                                     return XPCCallStatus::invalidParams("expected one Boolean");
                                 }
                                 std::lock_guard lock(mutex_);
                                 received_.push_back(params[0].get<bool>());
                                 return XPCCallStatus::accepted();
                             });
        // Holds the connection's thread until releaseBlockedHandlers runs, so every call behind it
        // has to wait.
        exported->setHandler("block:", [this](const json&, const XPCReply&) {
            release_.wait();
            return XPCCallStatus::accepted();
        });
        // Sends no reply now. The handle is kept so a test can answer later through held(index),
        // after the call itself has returned.
        exported->setHandler("hold:", [this](const json&, const XPCReply& reply) {
            std::lock_guard lock(mutex_);
            held_.push_back(reply);
            return XPCCallStatus::accepted();
        });
        delegate_ = std::make_unique<testing::RecordingDelegate>(exported);
        listener_.setDelegate(delegate_.get());
    }
    // Blocked handlers are released first so their connections can end. offered() is read only
    // after the listener has stopped, so the count cannot grow afterwards, and each connection
    // offered must then report one invalidation.
    ~XPCConnectionTest() override {
        releaseBlockedHandlers();
        listener_.invalidate();
        const int accepted = delegate_->offered();
        delegate_->invalidateAll();
        EXPECT_TRUE(eventually([&] { return delegate_->invalidations() == accepted; }));
    }

    // A promise's value may be set only once, and a second set_value throws. released_ lets a test
    // and the destructor both call this.
    void releaseBlockedHandlers() {
        if (!released_) {
            released_ = true;
            releasePromise_.set_value();
        }
    }
    // Returns a copy taken under the lock, so the caller never reads the vector while a handler
    // appends to it.
    std::vector<bool> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // at() throws if no reply has been held at index yet, so callers first wait on heldCount().
    XPCReply held(size_t index) {
        std::lock_guard lock(mutex_);
        return held_.at(index);
    }

    // Exports nothing unless given a dispatcher. The exported object is set before resume.
    std::shared_ptr<NSXPCConnection> connectedClient(
        std::shared_ptr<const XPCMethodDispatcher> exported = nullptr) {
        auto client = NSXPCConnection::connectToMachService(kService);
        client->setExportedObject(std::move(exported));
        client->resume();
        return client;
    }

    testing::ScopedLogCapture logs_;
    testing::ScopedRuntimeDir runtime_;
    std::unique_ptr<testing::RecordingDelegate> delegate_;
    NSXPCListener listener_{kService};
    std::mutex mutex_;
    std::vector<bool> received_;
    std::vector<XPCReply> held_;
    std::promise<void> releasePromise_;
    // A shared future, so that any number of blocked block: handlers can wait on the same release.
    std::shared_future<void> release_ = releasePromise_.get_future().share();
    bool released_ = false;
};

// Runs a request on the proxy and gives its outcome: the result, or the error's description.
struct CallOutcome {
    // Set when the reply callback ran.
    std::optional<json> result;
    // Set when the error handler ran. Exactly one of the two is expected.
    std::optional<NSError> error;
};

// Relies on the synchronous proxy's call returning only after the reply or error handler has run,
// so the captured locals are still alive. calls must end at 1, which shows that one handler fired
// and not both. limit, when given, is passed on as the proxy's time limit.
CallOutcome syncCall(const std::shared_ptr<NSXPCConnection>& connection, const std::string& method,
                     json::array_t params,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    CallOutcome outcome;
    int calls = 0;
    connection
        ->synchronousRemoteObjectProxyWithErrorHandler(
            [&](const NSError& error) {
                ++calls;
                outcome.error = error;
            },
            limit)
        .call(method, std::move(params), [&](const json& result) {
            ++calls;
            outcome.result = result;
        });
    EXPECT_EQ(calls, 1);
    return outcome;
}

TEST_F(XPCConnectionTest, RequestsAndNotificationsTravelBothWays) {
    ASSERT_TRUE(listener_.resume());
    auto clientExports = std::make_shared<XPCMethodDispatcher>();
    std::atomic<int> relayed{0};
    // Answers PASS only for /usr/bin/curl, otherwise DROP; the nulls fill the other two reply
    // slots.
    clientExports->setHandler("askUserWithPath:", [](const json& params, const XPCReply& reply) {
        reply({nullptr, params.at(0).get<std::string>() == "/usr/bin/curl" ? "PASS" : "DROP",
               nullptr});
        return XPCCallStatus::accepted();
    });
    clientExports->setHandler("sendOutboundNotificationAnswerToVarnelWithRule:",
                              [&](const json& params, const XPCReply& reply) {
                                  // Called without a reply callback on the extension side, so it
                                  // arrives as a notification that expects no reply.
                                  EXPECT_FALSE(reply.expectsReply());
                                  if (params.at(0).at("action") == "PASS") ++relayed;
                                  return XPCCallStatus::accepted();
                              });
    auto client = connectedClient(clientExports);

    // Client to extension: an asynchronous request, then notifications in order.
    std::promise<json> registered;
    // The error handler fails the test. registered receives [true] from the fixture's register:
    // handler.
    client
        ->remoteObjectProxyWithErrorHandler(
            [](const NSError& e) { ADD_FAILURE() << e.localizedDescription; })
        .call("register:", {}, [&](const json& result) { registered.set_value(result); });
    auto registeredFuture = registered.get_future();
    ASSERT_EQ(registeredFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(registeredFuture.get(), json::array({true}));

    // Two notifications on one proxy must be applied in the order they were sent, giving [true,
    // false].
    auto proxy = client->remoteObjectProxyWithErrorHandler(nullptr);
    proxy.call("setInboundFirewallStatusWithFilterInbound:", {true});
    proxy.call("setInboundFirewallStatusWithFilterInbound:", {false});
    ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
    EXPECT_EQ(received(), (std::vector<bool>{true, false}));

    // Extension to client on the accepted connection: a synchronous request and a notification.
    ASSERT_TRUE(eventually([&] { return delegate_->connection(0) != nullptr; }));
    // connection(0) is the first connection offered to the delegate, here the server side of
    // client.
    auto server = delegate_->connection(0);
    EXPECT_EQ(syncCall(server, "askUserWithPath:", {"/usr/bin/curl"}).result,
              json::array({nullptr, "PASS", nullptr}));
    server->synchronousRemoteObjectProxyWithErrorHandler(nullptr).call(
        "sendOutboundNotificationAnswerToVarnelWithRule:", {json{{"action", "PASS"}}});
    EXPECT_TRUE(eventually([&] { return relayed == 1; }));
    client->invalidate();
}

// Each bad line must get an error reply that echoes the request's id, and the same connection must
// then still serve a valid request.
TEST_F(XPCConnectionTest, BadInputIsAnsweredAndTheConnectionStaysUsable) {
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    // name labels failures. id is what the error reply must echo, null when no id could be read.
    // code and messagePart describe the expected error.
    struct Case {
        const char* name;
        std::string line;
        json id;
        int code;
        std::string messagePart;
    };
    const Case cases[] = {
        {"not JSON", "{\"jsonrpc\":\"2.0\",", nullptr, -32700, "Parse error"},
        {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"noSuchMethod:","params":[]})", 7,
         -32601, "noSuchMethod:"},
        {"wrong param type",
         R"({"jsonrpc":"2.0","id":"s1","method":"setInboundFirewallStatusWithFilterInbound:","params":["yes"]})",
         "s1", -32602, "expected one Boolean"},
        {"params not an array", R"({"jsonrpc":"2.0","id":9,"method":"register:","params":{"a":1}})",
         9, -32600, "params"},
        {"not JSON-RPC", "[1,2]", nullptr, -32600, "Invalid Request"},
    };
    for (const auto& c : cases) {
        // The peer reads newline-terminated lines, so each case ends with a newline.
        raw.write(c.line + "\n");
        const auto line = raw.readLine();
        ASSERT_TRUE(line.has_value()) << c.name;
        const json reply = json::parse(*line);
        EXPECT_EQ(reply["id"], c.id) << c.name;
        EXPECT_EQ(reply["error"]["code"], c.code) << c.name;
        EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.messagePart),
                  std::string::npos)
            << c.name << ": " << *line;
    }

    // Notifications that cannot be applied are only logged.
    raw.write(
        R"({"jsonrpc":"2.0","method":"noSuchMethod:","params":[]})"
        "\n"
        R"({"jsonrpc":"2.0","method":"setInboundFirewallStatusWithFilterInbound:","params":[1]})"
        "\n");
    // A reply to nothing we asked is logged and dropped.
    raw.write(R"({"jsonrpc":"2.0","id":12345,"result":[true]})"
              "\n");
    // A valid request after all the bad lines. Its answer with id 1 shows the connection survived
    // them.
    raw.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    const auto line = raw.readLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(*line), json::parse(R"({"jsonrpc":"2.0","id":1,"result":[true]})"));
    // The notification with params [1] failed validation, so the handler recorded nothing.
    EXPECT_TRUE(received().empty());

    const auto logged = logs_.unified.lines();
    auto loggedContaining = [&](const std::string& part) {
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    // Each ignored notification must be logged exactly once.
    EXPECT_EQ(loggedContaining("Ignored the notification noSuchMethod:"), 1);
    EXPECT_EQ(
        loggedContaining("Ignored the notification setInboundFirewallStatusWithFilterInbound:"), 1);
    // The stray reply is logged under its id.
    EXPECT_EQ(loggedContaining("(id 12345)"), 1);
    // No connection ended during this test.
    EXPECT_EQ(delegate_->invalidations(), 0);
}

TEST_F(XPCConnectionTest, OverlongLineClosesTheConnection) {
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    raw.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    // A first request shows the connection works before the long line is sent.
    ASSERT_TRUE(raw.readLine().has_value());

    // Exactly the limit plus one byte, without a newline.
    raw.write("\"" + std::string(kMaxControlLineBytes, 'x'));
    // The connection must end once the buffered text passes kMaxControlLineBytes, even though no
    // newline arrived.
    EXPECT_TRUE(eventually([&] { return delegate_->invalidations() == 1; }));
    // readLine sees the end of the stream instead of a reply.
    EXPECT_FALSE(raw.readLine().has_value());
}

TEST_F(XPCConnectionTest, PeerEndFailsAwaitedRepliesAndInvalidatesOnce) {
    ASSERT_TRUE(listener_.resume());
    // Exports nothing; only the extension side answers here.
    auto client = connectedClient();
    std::atomic<int> clientInvalidations{0};
    client->setInvalidationHandler([&] { ++clientInvalidations; });

    std::promise<NSError> asyncError;
    client->remoteObjectProxyWithErrorHandler([&](const NSError& e) { asyncError.set_value(e); })
        .call("hold:", {}, [](const json&) { ADD_FAILURE() << "no reply was sent"; });
    // The synchronous call blocks, so it runs on another thread while the test goes on.
    auto syncOutcome =
        std::async(std::launch::async, [&] { return syncCall(client, "hold:", {}); });
    // Both requests have reached the extension side and are held there.
    ASSERT_TRUE(eventually([&] { return heldCount() == 2; }));

    delegate_->invalidateAll();  // the extension's side goes away

    auto asyncFuture = asyncError.get_future();
    ASSERT_EQ(asyncFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const NSError error = asyncFuture.get();
    EXPECT_EQ(error.code, XPCErrorCode::connectionInvalid);
    // rfind with position 0 returning 0 means the description starts with this text.
    EXPECT_EQ(
        error.localizedDescription.rfind(
            std::string("The connection to service named ") + kService + " was invalidated", 0),
        0u);
    const CallOutcome outcome = syncOutcome.get();
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, XPCErrorCode::connectionInvalid);
    // The client's invalidation handler runs once, even though two calls were failed.
    EXPECT_TRUE(eventually([&] { return clientInvalidations == 1; }));

    // Later calls fail at once; a late reply from the held handle goes nowhere.
    held(0)({true});
    // After invalidation a call fails with connectionInvalid.
    EXPECT_EQ(syncCall(client, "register:", {}).error->code, XPCErrorCode::connectionInvalid);
    client->invalidate();
    // A second invalidate does not run the handler again.
    EXPECT_EQ(clientInvalidations, 1);
}

TEST_F(XPCConnectionTest, SynchronousTimeLimitKeepsTheConnectionAndDropsTheLateReply) {
    ASSERT_TRUE(listener_.resume());
    auto client = connectedClient();

    // A 200 ms limit against a handler that never answers on its own.
    const CallOutcome expired = syncCall(client, "hold:", {}, std::chrono::milliseconds(200));
    ASSERT_TRUE(expired.error.has_value());
    EXPECT_EQ(expired.error->code, XPCErrorCode::timedOut);
    EXPECT_NE(expired.error->localizedDescription.find("timed out"), std::string::npos);

    // The request was still delivered and held, even though the caller gave up.
    ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));
    held(0)({true});  // the late reply
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : logs_.unified.lines()) {
            // The expired request was the client's first, so the log names it as id 1.
            if (line.find("unknown or expired request (id 1)") != std::string::npos) return true;
        }
        return false;
    }));

    // A later call with a generous limit is still answered, and the connection was never
    // invalidated.
    EXPECT_EQ(syncCall(client, "register:", {}, std::chrono::seconds(10)).result,
              json::array({true}));
    EXPECT_EQ(delegate_->invalidations(), 0);
    client->invalidate();
}

// A peer that never reads what it is sent: sending to it never blocks, and once more than the
// bound waits unread, the connection is dropped.
TEST_F(XPCConnectionTest, APeerThatDoesNotReadNeverBlocksASenderAndIsDropped) {
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    // A first request makes the server side exist and be recorded by the delegate.
    raw.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    ASSERT_TRUE(raw.readLine().has_value());
    auto server = delegate_->connection(0);
    ASSERT_NE(server, nullptr);
    // 1 MiB.
    constexpr size_t kBound = 1024 * 1024;
    // Sets the bound on bytes that may wait unsent before the connection is dropped.
    server->setMaxUnsentBytes(kBound);

    // Four times the bound, far more than the socket holds: before the connection is dropped,
    // a request's time limit runs from the call, not from the write.
    auto sending = std::async(std::launch::async, [&] {
        // Each notification carries a 1000-byte path. sent steps by 1000 up to 4 * kBound =
        // 4194304, which makes 4195 calls.
        const std::string text(1000, 'x');
        auto proxy = server->synchronousRemoteObjectProxyWithErrorHandler(nullptr);
        for (size_t sent = 0; sent < 4 * kBound; sent += text.size()) {
            proxy.call("sendOutboundNotificationAnswerToVarnelWithRule:", {json{{"path", text}}});
            if (sent == kBound / 2) {
                const CallOutcome expired =
                    syncCall(server, "askUserWithPath:", {}, std::chrono::milliseconds(100));
                EXPECT_TRUE(expired.error.has_value());
            }
        }
    });
    // Twenty seconds is far longer than the sends need unless a send blocks.
    const bool returned = sending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a send blocked on a peer that does not read";
    if (!returned) {
        server->invalidate();  // unblocks the writer
    }
    // The unread peer's connection is dropped exactly once.
    EXPECT_TRUE(eventually([&] { return delegate_->invalidations() == 1; }));
    const auto logged = logs_.unified.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("the peer does not read what is sent to it") != std::string::npos;
    }));
}

// Calls that the connection's thread cannot keep up with are bounded: beyond the bound the
// connection is dropped, and what was already waiting is not served.
TEST_F(XPCConnectionTest, CallsWaitingBeyondTheBoundDropTheConnection) {
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    // block: as a notification holds the connection's thread, so every call after it has to wait.
    raw.write(R"({"jsonrpc":"2.0","method":"block:","params":[]})"
              "\n");
    std::string flood;
    // With <= the loop adds kMaxWaitingCalls + 1 notifications, one more than may wait.
    for (size_t i = 0; i <= NSXPCConnection::kMaxWaitingCalls; ++i) {
        flood +=
            R"({"jsonrpc":"2.0","method":"setInboundFirewallStatusWithFilterInbound:","params":[true]})"
            "\n";
    }
    raw.write(flood);
    EXPECT_TRUE(eventually([&] {
        const auto logged = logs_.unified.lines();
        return std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
            return line.find("it sends calls faster than they are served") != std::string::npos;
        });
    }));
    // The connection is closed without any reply.
    EXPECT_FALSE(raw.readLine().has_value());
    // The invalidation handler runs once the blocked call returns.
    releaseBlockedHandlers();
    EXPECT_TRUE(eventually([&] { return delegate_->invalidations() == 1; }));
    // None of the waiting notifications was served before the connection ended.
    EXPECT_TRUE(received().empty());
}

// Log lines quote only a bounded prefix of what a peer sent.
TEST_F(XPCConnectionTest, LogLinesQuoteABoundedPrefixOfPeerText) {
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    // 1 MiB of text to be quoted in log lines.
    const std::string huge(1024 * 1024, 'm');
    // A notification with a huge method name and a reply with a huge id, both of which are logged,
    // then a request whose answer shows that the earlier lines were read.
    raw.write(R"({"jsonrpc":"2.0","method":")" + huge +
              R"(","params":[]})"
              "\n"
              R"({"jsonrpc":"2.0","id":")" +
              huge +
              R"(","result":[]})"
              "\n"
              R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    ASSERT_TRUE(raw.readLine().has_value());
    // At least the two log lines for the huge method name and the huge id.
    ASSERT_TRUE(eventually([&] { return logs_.unified.lines().size() >= 2; }));
    for (const auto& line : logs_.unified.lines()) {
        // Every line stays below 1024 characters; a failure prints only the first 200.
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    }
}

TEST_F(XPCConnectionTest, PeerCredentialsNameThisProcess) {
    ASSERT_TRUE(listener_.resume());
    auto client = connectedClient();
    ASSERT_TRUE(eventually([&] { return delegate_->connection(0) != nullptr; }));

    char exe[4096];
    // readlink does not add a terminating NUL, so the path is built from length.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
    ASSERT_GT(length, 0);
    // Both ends live in this process, so each must see this process's pid, uid and executable as
    // its peer.
    for (const auto& connection : {client, delegate_->connection(0)}) {
        const auto& peer = connection->peerCredentials();
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->pid, getpid());
        EXPECT_EQ(peer->uid, getuid());
        EXPECT_EQ(peer->executablePath, std::string(exe, static_cast<size_t>(length)));
    }
    client->invalidate();
}

TEST_F(XPCConnectionTest, ListenerSocketLetsOnlyItsOwnerAndGroupInAndReplacesOnlyStaleSockets) {
    // Root may hand the socket to any group; anyone else only to a group of their own.
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    listener_.setAccessGroup(group);
    ASSERT_TRUE(listener_.resume());
    // The service name is known to yield a path, so the optional is dereferenced directly.
    const std::string path = *controlSocketPath(kService);
    struct stat info {};
    ASSERT_EQ(stat(runtime_.path().c_str(), &info), 0);
    // The runtime directory gets mode 0750 and the access group.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(info.st_gid, group);
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // With an access group, the socket file is 0660.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_uid, geteuid());

    // A live listener is not displaced.
    NSXPCListener second(kService);
    // resume fails because a live process answers on the socket.
    EXPECT_FALSE(second.resume());

    // A socket file left behind by a crashed run is replaced.
    listener_.invalidate();
    // invalidate removed the socket file it had bound.
    EXPECT_NE(lstat(path.c_str(), &info), 0);
    // Binding a socket and closing it without unlinking leaves a socket file that nobody listens
    // on.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    // resume must unlink that stale file and bind afresh, and a client must then be served.
    ASSERT_TRUE(listener_.resume());
    auto client = connectedClient();
    EXPECT_EQ(syncCall(client, "register:", {}).result, json::array({true}));
    client->invalidate();
}

TEST_F(XPCConnectionTest, WithoutAnAccessGroupOnlyTheOwnerCanConnect) {
    ASSERT_TRUE(listener_.resume());
    struct stat info {};
    ASSERT_EQ(lstat(controlSocketPath(kService)->c_str(), &info), 0);
    // Without an access group, the socket file is 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(runtime_.path().c_str(), &info), 0);
    // The runtime directory still gets 0750.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

// Beyond the cap a connection is closed at once with a log line; the open ones go on, and a
// place that frees up is taken again.
TEST_F(XPCConnectionTest, ConnectionsBeyondTheCapAreRefused) {
    // Three open connections at most.
    listener_.setMaxConnections(3);
    ASSERT_TRUE(listener_.resume());
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<testing::RawClient>(kService));
        // Each client is offered before the next connects, so the count rises one at a time.
        ASSERT_TRUE(eventually([&] { return delegate_->offered() == i + 1; }));
    }
    testing::RawClient extra(kService);
    ASSERT_TRUE(extra.connected());
    EXPECT_FALSE(extra.readLine().has_value());  // closed without a word
    // The extra connection was refused before the delegate saw it.
    EXPECT_EQ(delegate_->offered(), 3);
    const auto logged = logs_.system.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("Refused a connection to service") != std::string::npos &&
               line.find("3 connections are open") != std::string::npos;
    }));

    // An open connection is still served while the extra one is refused.
    clients[0]->write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
                      "\n");
    EXPECT_TRUE(clients[0]->readLine().has_value());
    // connection(1) is the second client's server side; invalidating it frees one of the three
    // places.
    delegate_->connection(1)->invalidate();
    testing::RawClient later(kService);
    // A place has freed up, so the new client is offered to the delegate as the fourth.
    EXPECT_TRUE(eventually([&] { return delegate_->offered() == 4; }));
    later.write(R"({"jsonrpc":"2.0","id":2,"method":"register:","params":[]})"
                "\n");
    EXPECT_TRUE(later.readLine().has_value());
}

// Out of file descriptors, the listener waits instead of spinning on accept, the open
// connection goes on, and the waiting connection is accepted once descriptors are free.
// (Each test runs in a process of its own, so the descriptors used up here are this test's.)
TEST_F(XPCConnectionTest, OutOfDescriptorsTheListenerBacksOffAndRecovers) {
#ifdef VARNEL_UBSAN
    GTEST_SKIP() << "UBSan needs file descriptors of its own to check virtual calls";
#endif
    ASSERT_TRUE(listener_.resume());
    testing::RawClient open(kService);
    ASSERT_TRUE(eventually([&] { return delegate_->offered() == 1; }));
    // Created before the descriptors run out, because connect needs no new descriptor.
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    std::vector<int> filler;
    // Duplicates stdin until the process limit is reached.
    for (int fd; (fd = dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = *controlSocketPath(kService);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // connect lands in the listener's backlog, which the listener cannot accept from while no
    // descriptor is free.
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Measures the process's user and system CPU time over one idle second.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A listener polling a backlog it cannot accept from burns the whole second.
    EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(500));
    // The open connection needs no new descriptor, so it is still served.
    open.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
               "\n");
    EXPECT_TRUE(open.readLine().has_value());
    // Once descriptors are free, the listener accepts the waiting connection after its back-off.
    for (int fd : filler) {
        close(fd);
    }
    EXPECT_TRUE(eventually([&] { return delegate_->offered() == 2; }));
    close(waiting);
    const auto logged = logs_.system.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("Cannot accept connections for service") != std::string::npos &&
               line.find("Too many open files") != std::string::npos;
    }));
}

TEST_F(XPCConnectionTest, RefusedConnectionIsClosedAtOnce) {
    // A delegate that exports nothing and refuses every connection.
    testing::RecordingDelegate refusing(nullptr, false);
    listener_.setDelegate(&refusing);
    ASSERT_TRUE(listener_.resume());
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    raw.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    // The request is never answered because the connection is closed.
    EXPECT_FALSE(raw.readLine().has_value());
    EXPECT_EQ(refusing.offered(), 1);
    listener_.invalidate();
}

TEST_F(XPCConnectionTest, MissingServiceFailsEveryCall) {
    // Nothing listens on this name.
    auto client = NSXPCConnection::connectToMachService("group.test.not.running");
    std::atomic<int> invalidations{0};
    client->setInvalidationHandler([&] { ++invalidations; });
    client->resume();
    // resume ends the connection at once, and its handler runs once.
    EXPECT_TRUE(eventually([&] { return invalidations == 1; }));
    const CallOutcome outcome = syncCall(client, "register:", {});
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, XPCErrorCode::connectionInvalid);
    // No peer was ever reached, so there are no credentials.
    EXPECT_FALSE(client->peerCredentials().has_value());
}

}  // namespace
}  // namespace varnel
