/*
 * Tests the control channel between the extension and its main application. The fixture writes an
 * extension bundle into a scoped runtime directory and opens the extension's listener on it.
 * Clients in this same process then register through IPCConnection with a FakeApp delegate, or
 * write JSON-RPC lines directly through RawClient. Each test checks the extension's FilterState
 * and the captured system and unified log lines. startExtension must run before any client
 * connects, and TearDown closes the listener and then invalidates whichever connection is current.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <future>

#include "control/AppCommunication.h"
#include "control/IPCConnection.h"
#include "control/WireTypes.h"
#include "platform/dispatch/PlatformTestSupport.h"
#include "platform/transport/XPCTestSupport.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::eventually;

// The service name is written into the bundle's Info.plist, and RawClient and controlSocketPath
// use it to reach the same socket.
constexpr const char* kService = "group.test.varnel.control";

// This test binary's own path, read from /proc/self/exe. Naming it as the allowed executable lets
// registrations from this process pass the requirement, while any other path makes this process a
// stranger.
std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// An extension bundle whose Info.plist names the service, the allowed executable and, when
// given, the prompt time limit.
std::string writeBundle(const std::filesystem::path& dir, const std::string& allowed,
                        std::optional<int> promptTimeout = std::nullopt,
                        const std::string& moreRequirement = "") {
    // Contents must exist before the ofstream can create Info.plist inside it.
    std::filesystem::create_directories(dir / "Contents");
    std::ofstream plist(dir / "Contents" / "Info.plist");
    // moreRequirement is spliced in after the Executables array, inside the
    // VarnelClientRequirement dict, so a Groups key passed by a test lands in the requirement.
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          << "<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>" << kService
          << "</string></dict><key>VarnelClientRequirement</key><dict><key>Executables</key>"
          << "<array><string>" << allowed << "</string></array>" << moreRequirement << "</dict>";
    // The time limit key is written only when a value is given; tests pass 1 so that an unanswered
    // prompt runs out quickly.
    if (promptTimeout) {
        plist << "<key>VarnelPromptTimeout</key><integer>" << *promptTimeout << "</integer>";
    }
    // Closes the outer dict. The returned directory is what Bundle::atPath and
    // registerWithProvider both receive.
    plist << "</dict></plist>\n";
    return dir.string();
}

// The main application's side: answers prompts as told and records what it was sent.
class FakeApp final : public AppCommunication {
  public:
    // neverAnswer keeps each reply callback instead of calling it, so a test can make a prompt run
    // out of time and answer it later.
    enum class Mode { answer, neverAnswer };
    explicit FakeApp(PromptReply answer, Mode mode = Mode::answer)
        : answer_(std::move(answer)), mode_(mode) {}

    // The extension calls the delegate from its own threads while the test polls relayed(), so
    // every access to the vectors goes through mutex_.
    void sendOutboundNotificationAnswerToVarnelWithRule(const OutboundRule& rule) override {
        std::lock_guard lock(mutex_);
        relayed_.push_back(rule);
    }
    // The flow is recorded under the lock, but reply runs after the lock is released, so the mutex
    // is never held while the extension's callback runs.
    void askUserWithPath(const FlowDescriptor& flow,
                         std::function<void(const PromptReply&)> reply) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(flow);
            if (mode_ == Mode::neverAnswer) {
                held_.push_back(std::move(reply));  // answered only when the test says so
                return;
            }
        }
        reply(answer_);
    }
    // Returns a copy, so a test can compare it while the extension keeps appending.
    std::vector<FlowDescriptor> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<OutboundRule> relayed() {
        std::lock_guard lock(mutex_);
        return relayed_;
    }
    // The held callbacks are swapped out under the lock and called outside it, and held_ is left
    // empty, so each callback is called at most once, as the reply contract demands.
    void answerHeldPrompts() {
        std::vector<std::function<void(const PromptReply&)>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& reply : held) {
            reply(answer_);
        }
    }

  private:
    std::mutex mutex_;
    PromptReply answer_;
    Mode mode_;
    std::vector<FlowDescriptor> asked_;
    std::vector<OutboundRule> relayed_;
    std::vector<std::function<void(const PromptReply&)>> held_;
};

// rpath and remotePort are deliberately absent; the prompt round trip must bring them back absent
// rather than as empty text.
const FlowDescriptor kFlow = {.path = "/usr/bin/curl",
                              .uid = "1000",
                              .rpath = std::nullopt,
                              .direction = "2",
                              .remoteAddress = "203.0.113.9",
                              .localPort = "40000",
                              .remotePort = std::nullopt,
                              .socketProtocol = "tcp",
                              .isLAN = false};

// Members are built in declaration order. runtime_ comes first so its directory exists for the
// bundle, and serverState_ comes before extension_, which is constructed from it.
class ControlChannelTest : public ::testing::Test {
  protected:
    void startExtension(const std::string& allowed, std::optional<int> promptTimeout = {},
                        const std::string& moreRequirement = "") {
        // The bundle goes beside the runtime directory, in its parent.
        bundle_ = writeBundle(runtime_.path().parent_path() / "VarnelExtension.systemextension",
                              allowed, promptTimeout, moreRequirement);
        // A fatal assertion inside a void helper returns only from the helper; the calling test
        // goes on and fails at its own later checks.
        ASSERT_TRUE(extension_.openListener(Bundle::atPath(bundle_)));
    }
    // Registers a main application from this process; the result of the registration.
    bool registerApp(IPCConnection& app, AppCommunication& delegate) {
        // registerWithProvider answers through a callback, so the promise turns it into a blocking
        // call that yields the registration result.
        std::promise<bool> registered;
        app.client().registerWithProvider(
            bundle_, delegate, [&](bool ok) { registered.set_value(ok); }, [] {});
        return registered.get_future().get();
    }
    // The rules are read on the outbound queue, so the read is ordered after any swap or append
    // queued before it.
    std::vector<OutboundRule> outboundRules() {
        return serverState_.outboundRulesQueue().sync(
            [&] { return serverState_.outboundRules().rules(); });
    }
    // The listener closes first so no new connection can arrive while the current one is
    // invalidated.
    void TearDown() override {
        extension_.closeListener();
        if (auto connection = extension_.currentConnection()) {
            connection->invalidate();
        }
    }

    testing::ScopedRuntimeDir runtime_;
    testing::ScopedLogCapture log_;
    std::string bundle_;
    FilterState serverState_;
    IPCConnection extension_{serverState_};
    FilterState appState_;
};

TEST_F(ControlChannelTest, MainApplicationRegistersAndSteersTheExtension) {
    startExtension(ownExecutable());
    IPCConnection app(appState_);
    FakeApp delegate({});
    ASSERT_TRUE(registerApp(app, delegate));
    EXPECT_TRUE(registerApp(app, delegate));  // already registered: no second call
    ProviderClient& client = app.client();

    std::promise<bool> before;
    ASSERT_TRUE(client.getOutboundFirewallStatus([&](bool on) { before.set_value(on); }));
    EXPECT_FALSE(before.get_future().get());

    // The four flags land as dns, root, lan and system, in that order, as the checks below show.
    // The two inbound flags land as rapportd and dynports.
    EXPECT_TRUE(client.setOutboundFirewallStatusWithFilterOutbound(true));
    EXPECT_TRUE(client.sendOutboundOptionsToSysExWithDns(false, true, false, true));
    EXPECT_TRUE(client.sendInboundOptionsToSysExWithRapportd(false, true));
    // One outbound rule and one inbound rule, matching the logged count of 1 and 1.
    EXPECT_TRUE(client.sendAllRulesToSysexWithOutbound(
        {{{"path", "/usr/bin/curl"}, {"action", "PASS"}}},
        {{{"remoteAddress", {"any"}}, {"localPorts", {"22"}}}}));
    std::promise<bool> after;
    ASSERT_TRUE(client.getOutboundFirewallStatus([&](bool on) { after.set_value(on); }));
    EXPECT_TRUE(after.get_future().get());  // calls of one connection are applied in order

    EXPECT_TRUE(serverState_.filterOutbound().get());
    EXPECT_FALSE(serverState_.filterInbound().get());
    EXPECT_FALSE(serverState_.dnsOption().get());
    EXPECT_TRUE(serverState_.rootOption().get());
    EXPECT_FALSE(serverState_.lanOption().get());
    EXPECT_TRUE(serverState_.systemOption().get());
    EXPECT_FALSE(serverState_.rapportdOption().get());
    EXPECT_TRUE(serverState_.dynportsOption().get());
    EXPECT_EQ(outboundRules().size(), 1u);

    EXPECT_TRUE(client.removeAllRules());
    // The clearing is applied asynchronously, so the rule list is polled until it empties.
    EXPECT_TRUE(eventually([&] { return outboundRules().empty(); }));
    // No Groups key was given, so the requirement names no existing group, which the second line
    // reports. The lines must appear in exactly this order.
    const auto lines = log_.system.lines();
    const std::vector<std::string> expected = {
        "Starting XPC listener for mach service group.test.varnel.control",
        "VarnelClientRequirement names no existing group: only the extension's own user can "
        "reach its socket",
        "Varnel app registered",
        "set filterOutbound true",
        "received outbound options from Varnel",
        "received inbound options from Varnel",
        "received 1 inbound rules and 1 outbound rules from Varnel",
        "Outbound ruleset cleared",
        "Inbound ruleset cleared"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(log_.unified.lines(),
              std::vector<std::string>{" Varnel Already registered with the provider"});
}

TEST_F(ControlChannelTest, PromptsCarryTheFlowAndBringBackBothShapes) {
    startExtension(ownExecutable());
    IPCConnection app(appState_);
    const PromptReply answer{
        .inboundRules =
            std::vector<InboundRuleDictionary>{{{"remoteAddress", {"any"}}, {"action", {}}}},
        .verdict = "PASS",
        .outboundRule = OutboundRule{{"path", "/usr/bin/curl"}}};
    FakeApp delegate(answer);
    ASSERT_TRUE(registerApp(app, delegate));
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != nullptr; }));

    std::vector<PromptReply> answers;
    // The test expects the delegate's answer to reach the callback by the time askUser returns,
    // because answers is checked right after the call.
    EXPECT_TRUE(extension_.askUser(kFlow, [&](const PromptReply& r) { answers.push_back(r); }));
    EXPECT_EQ(answers, std::vector<PromptReply>{answer});
    EXPECT_EQ(delegate.asked(), std::vector<FlowDescriptor>{kFlow});  // absent values stay absent

    // Relaying is one-way with no reply, so its arrival at the delegate is polled.
    EXPECT_TRUE(extension_.relayOutboundAnswer({{"path", "/usr/bin/curl"}, {"action", "PASS"}}));
    EXPECT_TRUE(eventually([&] { return delegate.relayed().size() == 1; }));
    EXPECT_EQ(delegate.relayed()[0], (OutboundRule{{"path", "/usr/bin/curl"}, {"action", "PASS"}}));
}

TEST_F(ControlChannelTest, WithoutAMainApplicationNothingIsSent) {
    startExtension(ownExecutable());
    bool answered = false;
    // With no registered application, both calls return false, never run the callback, and each
    // logs the same line.
    EXPECT_FALSE(extension_.askUser(kFlow, [&](const PromptReply&) { answered = true; }));
    EXPECT_FALSE(extension_.relayOutboundAnswer({}));
    EXPECT_FALSE(answered);
    EXPECT_EQ(log_.unified.lines(),
              (std::vector<std::string>{"Cannot prompt user because the app isn't registered",
                                        "Cannot prompt user because the app isn't registered"}));

    IPCConnection app(appState_);
    // This client never connected, so its calls fail at once and the status callback must never
    // run.
    EXPECT_FALSE(app.client().printRules());
    EXPECT_FALSE(app.client().getInboundFirewallStatus([](bool) { FAIL(); }));
}

TEST_F(ControlChannelTest, AStrangerIsRefusedAndChangesNothing) {
    // This test binary is not the allowed executable, so its registration must fail.
    startExtension("/usr/lib/varnel/Varnel.app/Contents/MacOS/Varnel");
    IPCConnection app(appState_);
    FakeApp delegate({});
    EXPECT_FALSE(registerApp(app, delegate));
    EXPECT_EQ(extension_.currentConnection(), nullptr);
    EXPECT_FALSE(app.client().removeAllRules());  // the failed registration forgot the link
    const auto lines = log_.system.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Varnel app registered"), 0);
}

TEST_F(ControlChannelTest, APromptThatRunsOutOfTimeKeepsTheConnection) {
    startExtension(ownExecutable(), 1);
    IPCConnection app(appState_);
    // In neverAnswer mode the answer's contents are never delivered in time, so they do not
    // matter.
    FakeApp delegate({std::nullopt, "PASS", std::nullopt}, FakeApp::Mode::neverAnswer);
    ASSERT_TRUE(registerApp(app, delegate));
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != nullptr; }));

    bool answered = false;
    // askUser returns true even though the callback never runs before the time limit.
    EXPECT_TRUE(extension_.askUser(kFlow, [&](const PromptReply&) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_NE(extension_.currentConnection(), nullptr);
    delegate.answerHeldPrompts();  // the late answer is dropped
    const auto unified = log_.unified.lines();
    ASSERT_FALSE(unified.empty());
    // The first unified line reports the failed prompt and mentions that it timed out.
    EXPECT_TRUE(unified[0].starts_with("Failed to prompt the user: ")) << unified[0];
    EXPECT_NE(unified[0].find("timed out"), std::string::npos) << unified[0];
    EXPECT_FALSE(answered);

    // The next prompt reaches the application on the same connection.
    EXPECT_TRUE(extension_.askUser(kFlow, [&](const PromptReply&) { answered = true; }));
    // The second prompt is held too, so the delegate has now been asked twice.
    EXPECT_EQ(delegate.asked().size(), 2u);
}

TEST_F(ControlChannelTest, AnEndingConnectionNeverTakesAwayAnotherOpenOne) {
    startExtension(ownExecutable());
    FakeApp delegate({});
    IPCConnection first(appState_);
    ASSERT_TRUE(registerApp(first, delegate));
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != nullptr; }));
    auto firstConnection = extension_.currentConnection();

    FilterState otherState;
    IPCConnection second(otherState);
    ASSERT_TRUE(registerApp(second, delegate));
    // The newest registration becomes the current connection.
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != firstConnection; }));
    auto secondConnection = extension_.currentConnection();

    // A short-lived client (a one-shot command) ending hands prompting back to the connection
    // that is still open.
    secondConnection->invalidate();
    EXPECT_TRUE(eventually([&] { return extension_.currentConnection() == firstConnection; }));

    FilterState thirdState;
    IPCConnection third(thirdState);
    ASSERT_TRUE(registerApp(third, delegate));
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != firstConnection; }));
    auto thirdConnection = extension_.currentConnection();
    firstConnection->invalidate();
    // Invalidating a connection that is not current leaves the current one unchanged at once,
    // which is why there is no polling here.
    EXPECT_EQ(extension_.currentConnection(), thirdConnection);
    thirdConnection->invalidate();
    EXPECT_TRUE(eventually([&] { return extension_.currentConnection() == nullptr; }));
}

TEST_F(ControlChannelTest, PromptsGoOnlyToARegisteredConnection) {
    startExtension(ownExecutable());
    FakeApp agent({std::nullopt, std::nullopt, OutboundRule{{"action", "PASS"}}});
    IPCConnection app(appState_);
    ASSERT_TRUE(registerApp(app, agent));
    ASSERT_TRUE(eventually([&] { return extension_.currentConnection() != nullptr; }));
    auto agentConnection = extension_.currentConnection();

    // A command that only steers the extension connects without registering.
    auto command = IPCConnection::makeClient();
    std::promise<bool> connected;
    command->connectToProvider(bundle_, [&](bool ok) { connected.set_value(ok); });
    ASSERT_TRUE(connected.get_future().get());
    std::promise<bool> status;
    ASSERT_TRUE(command->getOutboundFirewallStatus([&](bool on) { status.set_value(on); }));
    EXPECT_FALSE(status.get_future().get());

    EXPECT_EQ(extension_.currentConnection(), agentConnection);
    std::vector<PromptReply> answers;
    EXPECT_TRUE(extension_.askUser(kFlow, [&](const PromptReply& r) { answers.push_back(r); }));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(agent.asked().size(), 1u);
}

// Every value that crosses the socket is checked before anything is applied.
TEST_F(ControlChannelTest, MalformedCallsAreRefusedAndChangeNothing) {
    startExtension(ownExecutable());
    // The rule list is seeded with one rule, so that a refused rules call that changed anything
    // would show up.
    serverState_.outboundRulesQueue().sync([&] {
        serverState_.outboundRules().append({{"uid", "7"}});
    });
    struct Case {
        const char* name;
        std::string line;
        // The codes are the standard JSON-RPC 2.0 codes: -32700 for a parse error, -32601 for an
        // unknown method, -32602 for invalid params.
        int expectedCode;  // 0: a notification, no reply
    };
    const Case cases[] = {
        {"not JSON", "{nope", -32700},
        {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"dropEverything","params":[]})",
         -32601},
        {"number for a text",
         R"({"jsonrpc":"2.0","id":2,"method":"sendOutboundRulesToSysexWithOutbound:","params":[[{"uid":7}]]})",
         -32602},
        {"rule list holding a non-object",
         R"({"jsonrpc":"2.0","id":3,"method":"sendOutboundRulesToSysexWithOutbound:","params":[["x"]]})",
         -32602},
        {"inbound value not a list of texts",
         R"({"jsonrpc":"2.0","id":4,"method":"sendAllRulesToSysexWithOutbound:inbound:","params":[[],[{"remoteAddress":"any"}]]})",
         -32602},
        {"inbound list holding a number",
         R"({"jsonrpc":"2.0","id":5,"method":"sendInboundRulesToSysexWithInbound:","params":[[{"localPorts":[22]}]]})",
         -32602},
        {"wrong number of params",
         R"({"jsonrpc":"2.0","id":6,"method":"setOutboundFirewallStatusWithFilterOutbound:","params":[true,false]})",
         -32602},
        {"text for a Boolean",
         R"({"jsonrpc":"2.0","id":7,"method":"sendOutboundOptionsToSysExWithDns:root:lan:system:","params":["no",true,true,true]})",
         -32602},
        {"bad notification",
         R"({"jsonrpc":"2.0","method":"sendOutboundRulesToSysexWithOutbound:","params":[{}]})", 0},
    };
    // RawClient writes raw lines to the socket and bypasses the typed client, so it can send
    // malformed calls.
    testing::RawClient raw(kService);
    ASSERT_TRUE(raw.connected());
    for (const Case& c : cases) {
        raw.write(c.line + "\n");
        // A notification carries no id and gets no reply, so reading here would block.
        if (c.expectedCode != 0) {
            auto reply = raw.readLine();
            ASSERT_TRUE(reply.has_value()) << c.name;
            const json message = json::parse(*reply, nullptr, false);
            EXPECT_EQ(message["error"]["code"], c.expectedCode) << c.name << ": " << *reply;
        }
    }
    // Still served, and nothing changed.
    raw.write(R"({"jsonrpc":"2.0","id":99,"method":"getOutboundFirewallStatus:","params":[]})"
              "\n");
    auto reply = raw.readLine();
    ASSERT_TRUE(reply.has_value());
    // Status results come back as a one-element array. The refused set-status call left filtering
    // off.
    EXPECT_EQ(json::parse(*reply)["result"], json::array({false}));
    EXPECT_EQ(outboundRules(), (std::vector<OutboundRule>{{{"uid", "7"}}}));
    EXPECT_FALSE(serverState_.filterOutbound().get());
    // dnsOption is still true, so the refused options call that sent "no" for dns changed nothing.
    EXPECT_TRUE(serverState_.dnsOption().get());
}

// Matches by substring, because the logged lines carry details around the fixed text.
bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

// A peer accepted as the main application that then runs another program on the same socket
// (exec) is dropped before its next call is applied.
TEST_F(ControlChannelTest, APeerThatExecsAnotherProgramIsDroppedBeforeItsNextCall) {
    startExtension(ownExecutable());
    // Everything the child needs is made before the fork: after it, only plain system calls.
    const std::string path = *controlSocketPath(kService);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::string status =
        R"({"jsonrpc":"2.0","id":1,"method":"getOutboundFirewallStatus:","params":[]})"
        "\n";
    // The shell sends a notification that would turn outbound filtering on through fd 3. cat then
    // reads fd 3 until the extension closes it, with timeout bounding that wait to 10.
    const char* script =
        R"(printf '%s\n' '{"jsonrpc":"2.0","method":"setOutboundFirewallStatusWithFilterOutbound:","params":[true]}' >&3; timeout 10 cat <&3 >/dev/null)";
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Still this test binary here, so the status request is accepted. Exit codes 90, 91 and 92
        // tell which stage failed.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            write(fd, status.data(), status.size()) != static_cast<ssize_t>(status.size())) {
            _exit(90);
        }
        // The reply proves that this program was accepted.
        char byte = 0;
        // Reads one byte at a time up to the newline that ends the reply.
        while (read(fd, &byte, 1) == 1 && byte != '\n') {
        }
        // The socket is moved to fd 3, which survives execve, so the shell's >&3 and <&3 reach the
        // same accepted connection.
        if (byte != '\n' || dup2(fd, 3) != 3) {
            _exit(91);
        }
        // A minimal environment, enough for the shell to find printf, timeout and cat.
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(92);
    }
    int exitStatus = 0;
    ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(exitStatus));
    // cat ends at once when the extension closes the socket; timeout's 124 means it did not.
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
    // The notification sent after the exec was never applied.
    EXPECT_FALSE(serverState_.filterOutbound().get());
    EXPECT_TRUE(logged(log_.unified.lines(), "no longer passes the check it was accepted by"));
}

// A main application that answers a prompt with an error is still connected: the next prompt
// goes to it.
TEST_F(ControlChannelTest, AnErrorReplyToAPromptKeepsTheConnection) {
    startExtension(ownExecutable());
    testing::RawClient app(kService);
    ASSERT_TRUE(app.connected());
    // A raw client registers by sending register: itself. Once its reply is read, the test expects
    // the connection to be current already.
    app.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    ASSERT_TRUE(app.readLine().has_value());
    auto connection = extension_.currentConnection();
    ASSERT_NE(connection, nullptr);

    // askUser blocks until the peer answers or the time runs out, so it runs on another thread
    // while this thread plays the application.
    auto asked = std::async(std::launch::async, [&] {
        return extension_.askUser(kFlow, [](const PromptReply&) { ADD_FAILURE(); });
    });
    const auto prompt = app.readLine();
    ASSERT_TRUE(prompt.has_value());
    // The error reply must carry the prompt request's own id to be matched to it.
    const json id = json::parse(*prompt)["id"];
    app.write(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -1}, {"message", "busy"}}}}
                  .dump() +
              "\n");
    // An error answer still makes askUser return true, and the callback is never run.
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(extension_.currentConnection(), connection);
    EXPECT_TRUE(logged(log_.unified.lines(), "Failed to prompt the user: "));
}

// A registered peer that sends requests and never reads the replies: the prompt to it runs
// out of time from the call on, relaying an answer inside the outbound queue returns at once,
// and flows are decided meanwhile.
TEST_F(ControlChannelTest, APeerThatDoesNotReadStallsNeitherPromptsNorRules) {
    startExtension(ownExecutable(), 1);
    testing::RawClient app(kService);
    ASSERT_TRUE(app.connected());
    app.write(R"({"jsonrpc":"2.0","id":1,"method":"register:","params":[]})"
              "\n");
    ASSERT_TRUE(app.readLine().has_value());
    // The replies fill the socket: the peer reads none of them. The requests come in batches
    // that the extension serves as they arrive, so that none waits beyond the bound on calls.
    std::string batch;
    // Each batch holds 100 identical requests, and 30 batches are sent 50 ms apart, which leaves
    // 3000 replies that are never read.
    for (int i = 0; i < 100; ++i) {
        batch += R"({"jsonrpc":"2.0","id":2,"method":"getOutboundFirewallStatus:","params":[]})"
                 "\n";
    }
    for (int i = 0; i < 30; ++i) {
        app.write(batch);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto work = std::async(std::launch::async, [&] {
        const bool asked = extension_.askUser(kFlow, [](const PromptReply&) {});
        // Relaying from inside the outbound queue's task means a blocked write would also block
        // the queue that decides flows.
        serverState_.outboundRulesQueue().sync([&] {
            serverState_.outboundRules().append({{"action", "PASS"}});
            extension_.relayOutboundAnswer({{"action", "PASS"}});
        });
        return asked;
    });
    // If the work is not done within 20 seconds, a write to the non-reading peer is taken to have
    // blocked.
    const bool finished = work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "a write to a peer that does not read blocked";
    if (!finished) {
        // Unblocks the writers so that the test can end.
        if (auto connection = extension_.currentConnection()) connection->invalidate();
    }
    EXPECT_TRUE(work.get());
    // The fixture started with no outbound rules, so exactly the appended rule is present.
    EXPECT_EQ(outboundRules().size(), 1u);
}

// The bundle's Groups name the group of the socket; a name that is no group is logged.
TEST_F(ControlChannelTest, TheSocketBelongsToTheFirstExistingGroupOfTheRequirement) {
    const group* nogroup = getgrnam("nogroup");
    ASSERT_NE(nogroup, nullptr);
    // Only root can give the socket to another group. Otherwise the test names its own effective
    // group so that it can be applied.
    const gid_t expected = geteuid() == 0 ? nogroup->gr_gid : getegid();
    const std::string name = geteuid() == 0 ? "nogroup" : getgrgid(getegid())->gr_name;
    // The first name is not a group and is only logged; the socket takes the second, the first one
    // that exists.
    startExtension(ownExecutable(), std::nullopt,
                   "<key>Groups</key><array><string>varnel-no-such-group</string><string>" + name +
                       "</string></array>");
    struct stat info {};
    ASSERT_EQ(lstat(controlSocketPath(kService)->c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, expected);
    // The socket is readable and writable by its owner and its group only.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_TRUE(logged(log_.system.lines(),
                       "The group varnel-no-such-group of "
                       "VarnelClientRequirement/Groups does not exist"));
}

}  // namespace
}  // namespace varnel
