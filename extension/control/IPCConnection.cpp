/*
 * Carries the control channel between the extension and its main application over XPC, for both
 * ends. On the extension side, openListener reads the service name, client requirement and prompt
 * time limit from the Info.plist and publishes a listener. shouldAcceptNewConnection admits peers
 * that meet the requirement and ties each connection's end to forgetConnection. connections_ keeps
 * registered connections in registration order; askUser picks one through promptConnectionFor and
 * remembers it, so relayOutboundAnswer can send the resulting rule back there. On the main
 * application side, Client makes one connection, through registerWithProvider or
 * connectToProvider, and sends its calls on it. Client's callbacks hold a shared Link, not the
 * client itself, so they can tell when the client is gone.
 */
#include "control/IPCConnection.h"

#include <algorithm>
#include <atomic>

#include "control/AppCommunication.h"
#include "control/PromptRouting.h"
#include "control/WireTypes.h"
#include "platform/dispatch/Log.h"

namespace varnel {

using nlohmann::json;

namespace {

constexpr const char* kNotRegistered = "Cannot prompt user because the app isn't registered";
// The extension calls the main application with this text, and appDispatcher registers its handler
// under the same text, so the two must match exactly.
constexpr const char* kAskUserSelector =
    "askUserWithPath:uid:rpath:direction:remoteAddress:localPort:remotePort:socketProtocol:isLAN:"
    "notificationResponseRule:";
// Like kAskUserSelector, this is called by relayOutboundAnswer and served by appDispatcher.
constexpr const char* kOutboundAnswerSelector = "sendOutboundNotificationAnswerToVarnelWithRule:";

// The exported object of the main application: the extension's calls, checked and handed to
// the delegate.
std::shared_ptr<const XPCMethodDispatcher> appDispatcher(AppCommunication& delegate) {
    // Built mutable so the handlers can be installed, then returned as const; delegate is captured
    // by reference in both handlers, so it must outlive every connection that exports this
    // dispatcher.
    auto dispatcher = std::make_shared<XPCMethodDispatcher>();
    dispatcher->setHandler(kOutboundAnswerSelector,
                           [&delegate](const json& params, const XPCReply&) {
                               std::string why;
                               // Both checks report their reason through why, and a rejected call
                               // never reaches the delegate; only a parsed rule is passed on.
                               if (!hasParamCount(params, 1, &why)) {
                                   return XPCCallStatus::invalidParams(why);
                               }
                               auto rule = outboundRuleFromJSON(params[0], &why);
                               if (!rule) {
                                   return XPCCallStatus::invalidParams(why);
                               }
                               delegate.sendOutboundNotificationAnswerToVarnelWithRule(*rule);
                               return XPCCallStatus::accepted();
                           });
    dispatcher->setHandler(
        kAskUserSelector, [&delegate](const json& params, const XPCReply& reply) {
            std::string why;
            // The whole parameter list is parsed into one flow; any failure rejects the call with
            // the parser's reason.
            auto flow = flowFromPromptParams(params, &why);
            if (!flow) {
                return XPCCallStatus::invalidParams(why);
            }
            delegate.askUserWithPath(
                *flow, [reply](const PromptReply& answer) { reply(promptResult(answer)); });
            return XPCCallStatus::accepted();
        });
    return dispatcher;
}

}  // namespace

// The main application's half: one connection to the extension, set by registerWithProvider.
// Handlers that may run after the client is gone hold its link, not the client.
class IPCConnection::Client final : public ProviderClient {
  public:
    // The Link is made once per client and never replaced, because link_ is const.
    Client() : link_(std::make_shared<Link>()) {}

    // Ends the connection; completions still awaited are not called any more.
    ~Client() override {
        // The connection is moved out under the lock and invalidated after it is released, so
        // handlers that take the same mutex through forget are never called while it is held here.
        std::shared_ptr<NSXPCConnection> connection;
        {
            std::lock_guard lock(link_->mutex);
            // Once closed is set, forget and isOpen return false, so pending completions and
            // onLost are skipped.
            link_->closed = true;
            connection = std::move(link_->connection);
        }
        if (connection) {
            connection->invalidate();
        }
    }

    void registerWithProvider(const std::string& extensionBundle, AppCommunication& delegate,
                              std::function<void(bool)> completion,
                              std::function<void()> onLost) override {
        std::shared_ptr<NSXPCConnection> connection;
        {
            std::lock_guard lock(link_->mutex);
            // Only the first call creates a connection; while one exists, a later call reports
            // success without contacting the extension.
            if (!link_->connection) {
                connection = NSXPCConnection::connectToMachService(
                    machServiceNameOf(Bundle::atPath(extensionBundle)));
                // The exported dispatcher lets the extension ask the user and relay answers back
                // on this same connection.
                connection->setExportedObject(appDispatcher(delegate));
                link_->connection = connection;
            }
        }
        if (!connection) {
            os_log(" Varnel Already registered with the provider");
            completion(true);
            return;
        }
        // Registered or not, the end of the connection is seen at once (end of file).
        auto registered = std::make_shared<std::atomic<bool>>(false);
        connection->setInvalidationHandler(
            [link = link_, raw = connection.get(), registered, onLost = std::move(onLost)] {
                // forget clears the link only if raw is still its connection, so a connection made
                // later by a new call is kept.
                if (link->forget(raw) && registered->load()) {
                    onLost();
                }
            });
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [link = link_, connection, completion](const NSError& error) {
                os_log("Varnel Failed to register with the provider: " +
                       error.localizedDescription);
                // On a transport error the connection is ended and dropped from the link;
                // completion(false) runs only while the client exists.
                connection->invalidate();
                if (link->forget(connection.get())) {
                    completion(false);
                }
            });
        // The reply counts as accepted only when it is exactly one boolean true. For example,
        // [true] gives true, while [] or ["yes"] give false.
        proxy.call("register:", {}, [link = link_, completion, registered](const json& result) {
            if (link->isOpen()) {
                const bool accepted =
                    result.size() == 1 && result[0].is_boolean() && result[0].get<bool>();
                registered->store(accepted);
                completion(accepted);
            }
        });
    }

    // Unlike registerWithProvider, this exports no object and sets no invalidation handler; the
    // connection stays in the link until an error handler forgets it.
    void connectToProvider(const std::string& extensionBundle,
                           std::function<void(bool)> completion) override {
        std::shared_ptr<NSXPCConnection> connection;
        {
            std::lock_guard lock(link_->mutex);
            if (!link_->connection) {
                link_->connection = NSXPCConnection::connectToMachService(
                    machServiceNameOf(Bundle::atPath(extensionBundle)));
                connection = link_->connection;
            }
        }
        // A connection already in place is reported as success, with no round trip.
        if (!connection) {
            completion(true);
            return;
        }
        connection->resume();
        // Any answer proves the link; the switch's value is not needed here.
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [link = link_, connection, completion](const NSError& error) {
                os_log("Varnel Failed to connect to the provider: " + error.localizedDescription);
                connection->invalidate();
                if (link->forget(connection.get())) {
                    completion(false);
                }
            });
        proxy.call("getInboundFirewallStatus:", {}, [link = link_, completion](const json&) {
            if (link->isOpen()) {
                completion(true);
            }
        });
    }

    // The bool results of these calls mean only whether a connection existed to send on, not
    // whether the extension accepted the call.
    bool getInboundFirewallStatus(std::function<void(bool)> completion) override {
        return query("getInboundFirewallStatus:", std::move(completion));
    }
    bool getOutboundFirewallStatus(std::function<void(bool)> completion) override {
        return query("getOutboundFirewallStatus:", std::move(completion));
    }
    bool setInboundFirewallStatusWithFilterInbound(bool filterInbound) override {
        return send("setInboundFirewallStatusWithFilterInbound:", {filterInbound});
    }
    bool setOutboundFirewallStatusWithFilterOutbound(bool filterOutbound) override {
        return send("setOutboundFirewallStatusWithFilterOutbound:", {filterOutbound});
    }
    bool sendAllRulesToSysexWithOutbound(
        const std::vector<OutboundRule>& outbound,
        const std::vector<InboundRuleDictionary>& inbound) override {
        return send("sendAllRulesToSysexWithOutbound:inbound:",
                    {toJSON(outbound), toJSON(inbound)});
    }
    bool sendInboundRulesToSysexWithInbound(
        const std::vector<InboundRuleDictionary>& inbound) override {
        return send("sendInboundRulesToSysexWithInbound:", {toJSON(inbound)});
    }
    bool sendOutboundRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound) override {
        return send("sendOutboundRulesToSysexWithOutbound:", {toJSON(outbound)});
    }
    bool sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system) override {
        return send("sendOutboundOptionsToSysExWithDns:root:lan:system:", {dns, root, lan, system});
    }
    bool sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports) override {
        return send("sendInboundOptionsToSysExWithRapportd:dynports:", {rapportd, dynports});
    }
    // These two selectors carry no arguments, so they have no trailing colon.
    bool printRules() override { return send("printRules", {}); }
    bool removeAllRules() override { return send("removeAllRules", {}); }

  private:
    // Shared between the client and every handler it installs, so it can outlive the client.
    struct Link {
        std::mutex mutex;
        std::shared_ptr<NSXPCConnection> connection;  // guarded by mutex
        bool closed = false;                          // the client is gone; guarded by mutex

        // Forgets connection if it is still the client's; false once the client is gone.
        bool forget(const NSXPCConnection* ended) {
            std::lock_guard lock(mutex);
            // A late handler of an ended connection finds a newer connection stored here and
            // leaves it alone; the result is !closed, whether or not the connection matched.
            if (connection.get() == ended) {
                connection.reset();
            }
            return !closed;
        }
        bool isOpen() {
            std::lock_guard lock(mutex);
            return !closed;
        }
    };

    // The shared_ptr is copied under the lock, so a call in progress keeps its connection even if
    // an error handler clears the link meanwhile.
    std::shared_ptr<NSXPCConnection> current(const std::string& method) {
        std::lock_guard lock(link_->mutex);
        if (!link_->connection) {
            os_log("Varnel Cannot send " + method + ": not registered with the provider");
        }
        return link_->connection;
    }

    XPCErrorHandler errorHandler(const std::string& method,
                                 const std::shared_ptr<NSXPCConnection>& connection) {
        // A failed send or query drops the connection from the link; the next call then fails with
        // "not registered" until a new connection is made.
        return [link = link_, method, raw = connection.get()](const NSError& error) {
            os_log("Varnel Failed to send " + method +
                   " to the provider: " + error.localizedDescription);
            link->forget(raw);
        };
    }

    // One-way: the call is handed to the proxy and no reply is awaited.
    bool send(const std::string& method, json::array_t params) {
        auto connection = current(method);
        if (!connection) {
            return false;
        }
        connection->remoteObjectProxyWithErrorHandler(errorHandler(method, connection))
            .call(method, std::move(params));
        return true;
    }

    // completion is never called on a transport error, on a malformed reply, or after the client
    // is gone.
    bool query(const std::string& method, std::function<void(bool)> completion) {
        auto connection = current(method);
        if (!connection) {
            return false;
        }
        connection->remoteObjectProxyWithErrorHandler(errorHandler(method, connection))
            .call(method, {},
                  [link = link_, method, completion = std::move(completion)](const json& result) {
                      if (!link->isOpen()) {
                          return;
                      }
                      // A valid reply is exactly one boolean, for example [false]; anything else
                      // is only logged.
                      if (result.size() == 1 && result[0].is_boolean()) {
                          completion(result[0].get<bool>());
                      } else {
                          os_log("Varnel Ignored a malformed reply to " + method);
                      }
                  });
        return true;
    }

    const std::shared_ptr<Link> link_;
};

IPCConnection& IPCConnection::instance() {
    // Lives as long as the process: flows and connections may reach it until the very end.
    static IPCConnection* endpoint = new IPCConnection(FilterState::shared());
    return *endpoint;
}

// dispatcher_ is built with an empty caller; each accepted connection gets its own dispatcher,
// made in shouldAcceptNewConnection.
IPCConnection::IPCConnection(FilterState& state)
    : state_(state), dispatcher_(providerDispatcher()), client_(std::make_unique<Client>()) {}

// client_ is destroyed after this body runs, which closes its link as well.
IPCConnection::~IPCConnection() { closeListener(); }

std::string IPCConnection::machServiceNameOf(const Bundle& bundle) {
    // Looks up the nested key NEMachServiceName under NetworkExtension; a missing or non-text
    // value stops the process through fatalError.
    auto name = bundle.infoDictionary().textAt({"NetworkExtension", "NEMachServiceName"});
    if (!name) {
        fatalError("Varnel Mach service name is missing from the Info.plist");
    }
    return *name;
}

bool IPCConnection::openListener(const Bundle& mainBundle) {
    const std::string name = machServiceNameOf(mainBundle);
    NSLog("Starting XPC listener for mach service " + name);
    const InfoDictionary& info = mainBundle.infoDictionary();
    {
        std::lock_guard lock(mutex_);
        requirement_ = ClientRequirement::fromInfoDictionary(info);
        // Only a positive integer replaces the limit. For example, 30 gives 30000 ms, while 0, a
        // negative value or no key keeps the current value, 120 s by default.
        if (auto seconds = info.integerAt({"VarnelPromptTimeout"}); seconds && *seconds > 0) {
            promptTimeout_ = std::chrono::seconds(*seconds);
        }
    }
    // Stays empty unless the requirement names an existing group, which leaves the socket to the
    // extension's own user.
    std::optional<uint32_t> accessGroup;
    if (!requirement_) {
        NSLog(
            "VarnelClientRequirement is missing or malformed in the Info.plist: no main "
            "application can connect");
    } else {
        for (const std::string& group : requirement_->unknownGroups) {
            NSLog("The group " + group +
                  " of VarnelClientRequirement/Groups does not exist: its members cannot connect");
        }
        if (!requirement_->groupIDs.empty()) {
            // Only the first existing group becomes the socket's access group.
            accessGroup = requirement_->groupIDs.front();
        } else {
            NSLog(
                "VarnelClientRequirement names no existing group: only the extension's own user "
                "can reach its socket");
        }
    }
    auto listener = std::make_unique<NSXPCListener>(name);
    listener->setDelegate(this);
    listener->setAccessGroup(accessGroup);
    // The listener is stored only after resume succeeds; on failure it is destroyed here and
    // listener_ is left as it was.
    if (!listener->resume()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return true;
}

void IPCConnection::closeListener() {
    std::unique_ptr<NSXPCListener> listener;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and invalidated after it is released; a second call finds
        // nothing and does nothing.
        listener = std::move(listener_);
    }
    if (listener) {
        listener->invalidate();
    }
}

bool IPCConnection::shouldAcceptNewConnection(NSXPCListener&,
                                              const std::shared_ptr<NSXPCConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        const auto& peer = connection->peerCredentials();
        // Without a parsed requirement every peer is refused, as is a peer whose credentials are
        // unknown.
        if (!requirement_ || !peer || !isAllowedClient(*peer, *requirement_)) {
            NSLog(peer ? "Refused a connection from pid " + std::to_string(peer->pid) + " (uid " +
                             std::to_string(peer->uid) + ", " +
                             peer->executablePath.value_or("executable unknown") + ")"
                       : std::string("Refused a connection whose peer is unknown"));
            return false;
        }
    }
    // A peer that runs another program by now (it called exec) is dropped before its call.
    connection->setPeerCheck(peerStillRunsItsExecutable);
    // Accepting does not add the connection to connections_: only its register: call, through this
    // per-connection dispatcher, does that.
    connection->setExportedObject(providerDispatcher(connection));
    // Interruption also forgets the connection, so it is not used for prompts until it registers
    // again; this is captured raw, which relies on the endpoint outliving its connections.
    auto forgetThis = [this, raw = connection.get()] { forgetConnection(raw); };
    connection->setInvalidationHandler(forgetThis);
    connection->setInterruptionHandler(forgetThis);
    connection->resume();
    return true;
}

std::shared_ptr<NSXPCConnection> IPCConnection::currentConnection() const {
    std::lock_guard lock(mutex_);
    // The last entry is the connection that registered most recently.
    return connections_.empty() ? nullptr : connections_.back();
}

std::shared_ptr<NSXPCConnection> IPCConnection::promptConnectionFor(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    std::vector<PromptCandidate> candidates;
    candidates.reserve(connections_.size());
    // Administrators are root and the members of the steering groups (`Groups`).
    auto isAdministrator = [this](const PeerCredentials& peer) {
        if (peer.uid == 0) return true;
        if (!requirement_) return false;
        return std::ranges::any_of(requirement_->groupIDs, [&](uint32_t group) {
            return std::ranges::find(peer.groups, group) != peer.groups.end();
        });
    };
    for (const auto& connection : connections_) {
        const auto& peer = connection->peerCredentials();
        // Without credentials (never for an accepted socket) a connection is nobody's.
        candidates.push_back(peer ? PromptCandidate{peer->uid, isAdministrator(*peer)}
                                  : PromptCandidate{UINT32_MAX, false});
    }
    // candidates is built in the same order as connections_ and under the same lock, so the chosen
    // index maps straight back.
    const std::optional<size_t> chosen = choosePromptConnection(candidates, uid);
    return chosen ? connections_[*chosen] : nullptr;
}

void IPCConnection::setCurrentConnection(std::shared_ptr<NSXPCConnection> connection) {
    std::lock_guard lock(mutex_);
    // Erasing first means a second register moves the connection to the end instead of adding a
    // duplicate. For example, [A, B] with A registering again becomes [B, A].
    std::erase(connections_, connection);
    connections_.push_back(std::move(connection));
}

void IPCConnection::forgetConnection(const NSXPCConnection* connection) {
    std::lock_guard lock(mutex_);
    // Matched by address; a connection already removed is a no-op, so a late or repeated end is
    // harmless.
    std::erase_if(connections_, [&](const auto& open) { return open.get() == connection; });
}

XPCErrorHandler IPCConnection::relayErrorHandler(
    const std::shared_ptr<NSXPCConnection>& connection) {
    return [this, raw = connection.get()](const NSError& error) {
        os_log("Failed to prompt the user: " + error.localizedDescription);
        // Only an ended connection is forgotten: one that answered with an error, sent a
        // malformed reply or ran out of time is still there for the next prompt.
        if (error.code == XPCErrorCode::connectionInvalid) {
            // Any other error code leaves the connection in connections_.
            forgetConnection(raw);
        }
    };
}

bool IPCConnection::askUser(const FlowDescriptor& flow, const PromptReplyHandler& onAnswer) {
    // The flow's uid picks the connection.
    auto connection = promptConnectionFor(flow.uid);
    if (!connection) {
        os_log(kNotRegistered);
        return false;
    }
    std::chrono::milliseconds timeLimit;
    {
        std::lock_guard lock(mutex_);
        timeLimit = promptTimeout_;
        // The time limit is read and the prompt connection recorded under one lock, before the
        // call, so the answer's rule can find its way back.
        promptConnection_ = connection;
    }
    connection
        ->synchronousRemoteObjectProxyWithErrorHandler(relayErrorHandler(connection), timeLimit)
        .call(kAskUserSelector, promptParams(flow), [&onAnswer](const json& result) {
            std::string why;
            auto reply = promptReplyFromResult(result, &why);
            // A malformed answer skips onAnswer but still makes askUser return true.
            if (!reply) {
                os_log("Ignored a malformed answer to a prompt: " + why);
                return;
            }
            onAnswer(*reply);
        });
    return true;
}

bool IPCConnection::relayOutboundAnswer(const OutboundRule& rule) {
    std::shared_ptr<NSXPCConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // The weak pointer yields nothing once the connection is freed; a connection still alive
        // but no longer in connections_ is discarded too.
        connection = promptConnection_.lock();
        if (connection &&
            std::find(connections_.begin(), connections_.end(), connection) == connections_.end()) {
            connection.reset();
        }
    }
    if (!connection) {
        os_log(kNotRegistered);
        return false;
    }
    // The rule goes back only on the connection that was asked; no other registered connection is
    // tried.
    connection->synchronousRemoteObjectProxyWithErrorHandler(relayErrorHandler(connection))
        .call(kOutboundAnswerSelector, {toJSON(rule)});
    return true;
}

ProviderClient& IPCConnection::client() { return *client_; }

// Each made client has its own Link and connection, separate from client_.
std::unique_ptr<ProviderClient> IPCConnection::makeClient() { return std::make_unique<Client>(); }

}  // namespace varnel
