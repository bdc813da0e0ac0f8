#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/ProviderClient.h"
#include "core/FilterState.h"
#include "core/UserPrompt.h"
#include "platform/bundle/Bundle.h"
#include "platform/transport/PeerIdentity.h"
#include "platform/transport/XPCListener.h"
#include "rules/RuleTypes.h"

namespace varnel {

class AppCommunication;

// The control channel's endpoint: one per process. In the extension it publishes the service,
// accepts only the main application, serves its calls (the handlers live in XPCServer.cpp) and
// asks the user through the current connection. Its client half, client(), is the main
// application's side of the same channel.
class IPCConnection : public UserPrompt, public NSXPCListenerDelegate {
  public:
    // How long a prompt waits for the user's answer when the Info.plist does not say.
    static constexpr std::chrono::seconds kDefaultPromptTimeout{120};

    // The process-wide endpoint, created on first use; it serves FilterState::shared().
    static IPCConnection& instance();

    explicit IPCConnection(FilterState& state);
    ~IPCConnection() override;

    // The service name that a bundle declares under NetworkExtension / NEMachServiceName.
    // Stops the process when it is missing: without it the channel cannot exist.
    static std::string machServiceNameOf(const Bundle& bundle);

    // Publishes the service of the extension's main bundle and starts accepting. The bundle's
    // Info.plist also gives the client requirement and the prompt time limit. False when the
    // socket cannot be set up (logged).
    bool openListener(const Bundle& mainBundle);
    // Stops accepting (tests, shutdown); accepted connections stay.
    void closeListener();

    bool shouldAcceptNewConnection(NSXPCListener& listener,
                                   const std::shared_ptr<NSXPCConnection>& connection) override;

    // ProviderCommunication, as the extension serves it.
    bool register_();
    bool getInboundFirewallStatus();
    bool getOutboundFirewallStatus();
    void setInboundFirewallStatusWithFilterInbound(bool filterInbound);
    void setOutboundFirewallStatusWithFilterOutbound(bool filterOutbound);
    void sendAllRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound,
                                         const std::vector<InboundRuleDictionary>& inbound);
    void sendInboundRulesToSysexWithInbound(const std::vector<InboundRuleDictionary>& inbound);
    void sendOutboundRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound);
    void sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system);
    void sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports);
    void removeAllRules();
    void printRules();

    // The ProviderCommunication object that every accepted connection exports.
    std::shared_ptr<const XPCMethodDispatcher> exportedObject() const { return dispatcher_; }

    // Prompt relay: a flow is asked about on the registered connection of its own user, else on
    // the newest registered connection of an administrator (promptConnectionFor); the rule an
    // outbound answer added goes back on the connection that gave the answer.
    bool askUser(const FlowDescriptor& flow, const PromptReplyHandler& onAnswer) override;
    bool relayOutboundAnswer(const OutboundRule& rule) override;

    // The connection on which the extension calls the main application back: of the open
    // connections that registered, the one that registered last; none when there is none. Safe
    // from any thread.
    std::shared_ptr<NSXPCConnection> currentConnection() const;
    // The registered connection that is asked about a flow of this uid (decimal text): the
    // flow's own user's, else the newest one of an administrator (root); none when there is
    // neither. Safe from any thread.
    std::shared_ptr<NSXPCConnection> promptConnectionFor(const std::string& uid) const;

    // The main application's side of the channel, one per process.
    ProviderClient& client();
    // A client half of its own (a program that drives the extension on its own connection).
    static std::unique_ptr<ProviderClient> makeClient();

  private:
    class Client;

    // The dispatcher of ProviderCommunication. On an accepted connection, `register:` makes
    // caller the current connection.
    std::shared_ptr<const XPCMethodDispatcher> providerDispatcher(
        std::weak_ptr<NSXPCConnection> caller = {});
    void setCurrentConnection(std::shared_ptr<NSXPCConnection> connection);
    // Forgets an ended connection. When it was the current one, the connection still open that
    // registered before it becomes current; a connection that ends late never takes away a
    // newer one.
    void forgetConnection(const NSXPCConnection* connection);
    XPCErrorHandler relayErrorHandler(const std::shared_ptr<NSXPCConnection>& connection);

    FilterState& state_;

    mutable std::mutex mutex_;
    // Registered connections still open, in the order they registered; the last is the current
    // one. Guarded by mutex_.
    std::vector<std::shared_ptr<NSXPCConnection>> connections_;
    std::unique_ptr<NSXPCListener> listener_;       // set by openListener
    std::optional<ClientRequirement> requirement_;  // set by openListener
    std::chrono::milliseconds promptTimeout_{kDefaultPromptTimeout};
    // The connection of the prompt asked last: the rule of its answer is relayed there.
    std::weak_ptr<NSXPCConnection> promptConnection_;  // guarded by mutex_
    std::shared_ptr<const XPCMethodDispatcher> dispatcher_;
    std::unique_ptr<Client> client_;
};

}  // namespace varnel
