/*
 * Stress-tests one client connection against a listener in the same process. Four sender threads
 * each send 200 note: notifications and 200 synchronous echo: requests, and each echo: handler
 * makes a synchronous double: call back to the client before it replies. The Delegate exports the
 * handlers on the accepted connection and stores that connection in server, which echo: uses for
 * its callback. The handlers share an atomic counter that flags overlapping runs, and a per-sender
 * lastSeen vector, guarded by orderMutex, that flags notes arriving out of sequence. After the
 * threads join, the test waits for every sender's last note, then checks the flags and shuts down
 * the listener and both connections.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/PlatformTestSupport.h"
#include "platform/transport/XPCConnection.h"
#include "platform/transport/XPCListener.h"
#include "platform/transport/XPCTestSupport.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::eventually;

// The listener serves this name and the client connects to it, so both meet on the same control
// socket.
constexpr const char* kService = "group.test.varnel.stress";

// Many threads call one connection at once, in both directions, while the extension's handler
// itself calls back synchronously: every call gets its own reply, the handlers of one
// connection never overlap, and the notifications of one sender arrive in order.
TEST(XPCConnectionStressTest, ConcurrentCallsGetTheirOwnRepliesInOrder) {
    testing::ScopedLogCapture logs;
    testing::ScopedRuntimeDir runtime;

    // Counts handlers of the server connection running at this moment; a nonzero value on entry
    // means two handlers overlapped.
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    std::mutex orderMutex;
    // Starts at -1 so that each sender's first note, sequence 0, equals lastSeen + 1.
    std::vector<int> lastSeen(4, -1);  // per sender, guarded by orderMutex
    std::atomic<bool> outOfOrder{false};

    auto clientExports = std::make_shared<XPCMethodDispatcher>();
    // Runs on the client side when echo: calls back, and doubles the first param: [7] is answered
    // with [14].
    clientExports->setHandler("double:", [](const json& params, const XPCReply& reply) {
        reply({params.at(0).get<int>() * 2});
        return XPCCallStatus::accepted();
    });

    std::shared_ptr<NSXPCConnection> server;  // set by the delegate before any call arrives
    auto exported = std::make_shared<XPCMethodDispatcher>();
    // Replies [sender, i, doubled]. doubled keeps -1 if the nested callback never ran, and the
    // sender counts that as a wrong reply.
    exported->setHandler("echo:", [&](const json& params, const XPCReply& reply) {
        // fetch_add returns the value before the increment, so only a handler that finds another
        // already running sees nonzero.
        if (inHandler.fetch_add(1) != 0) overlapped = true;
        // A synchronous call back to the client from the connection's own thread.
        int doubled = -1;
        server->synchronousRemoteObjectProxyWithErrorHandler(nullptr).call(
            "double:", {params.at(1)}, [&](const json& result) { doubled = result.at(0); });
        reply({params.at(0), params.at(1), doubled});
        inHandler.fetch_sub(1);
        return XPCCallStatus::accepted();
    });
    exported->setHandler("note:", [&](const json& params, const XPCReply&) {
        if (inHandler.fetch_add(1) != 0) overlapped = true;
        // The lock makes the compare and update of lastSeen one step, and it orders them against
        // the final check that reads lastSeen.
        std::lock_guard lock(orderMutex);
        const int sender = params.at(0);
        const int sequence = params.at(1);
        // For example, sender 2's note 5 is in order only if lastSeen[2] is 4.
        if (sequence != lastSeen[sender] + 1) outOfOrder = true;
        lastSeen[sender] = sequence;
        inHandler.fetch_sub(1);
        return XPCCallStatus::accepted();
    });

    // Exports the handlers on each accepted connection and stores it through a reference into the
    // test's server variable, so echo: can call back on it; resume comes after both steps.
    class Delegate final : public NSXPCListenerDelegate {
      public:
        Delegate(std::shared_ptr<const XPCMethodDispatcher> exported,
                 std::shared_ptr<NSXPCConnection>& server)
            : exported_(std::move(exported)), server_(server) {}
        bool shouldAcceptNewConnection(NSXPCListener&,
                                       const std::shared_ptr<NSXPCConnection>& c) override {
            c->setExportedObject(exported_);
            server_ = c;
            c->resume();
            return true;
        }

      private:
        std::shared_ptr<const XPCMethodDispatcher> exported_;
        // Refers to server, which is declared before the delegate in the same scope and so
        // outlives it.
        std::shared_ptr<NSXPCConnection>& server_;
    } delegate(exported, server);

    NSXPCListener listener(kService);
    listener.setDelegate(&delegate);
    ASSERT_TRUE(listener.resume());
    auto client = NSXPCConnection::connectToMachService(kService);
    client->setExportedObject(clientExports);
    client->resume();

    constexpr int kSenders = 4;
    constexpr int kCallsEach = 200;
    std::atomic<int> wrongReplies{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        // sender is copied into each thread. Everything else is captured by reference and stays
        // alive because the threads are joined below.
        senders.emplace_back([&, sender] {
            auto proxy = client->synchronousRemoteObjectProxyWithErrorHandler(
                [&](const NSError&) { ++errors; });
            auto notes =
                client->remoteObjectProxyWithErrorHandler([&](const NSError&) { ++errors; });
            for (int i = 0; i < kCallsEach; ++i) {
                // note: is called without a reply callback, so nothing is awaited; only its
                // arrival order is checked.
                notes.call("note:", {sender, i});
                // For sender 3 at step 10 the expected reply is [3, 10, 20]: the echo params plus
                // the client's doubled i.
                proxy.call("echo:", {sender, i}, [&](const json& result) {
                    if (result != json::array({sender, i, 2 * i})) ++wrongReplies;
                });
            }
        });
    }
    // Joining waits only for the synchronous echoes; notes may still be in flight, which is why
    // the check below polls.
    for (auto& thread : senders) thread.join();

    // Each sender's last note carries kCallsEach - 1, that is 199.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(orderMutex);
        return std::all_of(lastSeen.begin(), lastSeen.end(),
                           [](int last) { return last == kCallsEach - 1; });
    }));
    EXPECT_EQ(wrongReplies, 0);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);

    // The listener is stopped first so that nothing new is accepted; the test's reference to the
    // server side is dropped last.
    listener.invalidate();
    client->invalidate();
    server->invalidate();
    server.reset();
}

}  // namespace
}  // namespace varnel
