#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rules/RuleTypes.h"

namespace varnel {

class AppCommunication;

// The main application's side of the control channel: one operation per message the extension
// serves. Each returns true when the message was handed to the connection, false when there is
// no connection (nothing is sent and no completion runs). Completions run on a thread of the
// channel.
class ProviderClient {
  public:
    virtual ~ProviderClient() = default;

    // Connects to the extension whose Info.plist names the service, exports delegate on the
    // connection and registers; completion(true) once registered, completion(false) on failure.
    // onLost runs once when a connection that registered ends (end of file, reset), on a thread
    // of the channel; it does not run after the client is gone. delegate must outlive the
    // connection.
    virtual void registerWithProvider(const std::string& extensionBundle,
                                      AppCommunication& delegate,
                                      std::function<void(bool)> completion,
                                      std::function<void()> onLost) = 0;

    // Connects without registering, for a program that only steers the extension and never
    // answers prompts: the extension asks the user only through registered connections.
    // completion(true) once the extension answered on the connection, completion(false) when
    // it cannot be reached or refused the connection.
    virtual void connectToProvider(const std::string& extensionBundle,
                                   std::function<void(bool)> completion) = 0;

    virtual bool getInboundFirewallStatus(std::function<void(bool)> completion) = 0;
    virtual bool getOutboundFirewallStatus(std::function<void(bool)> completion) = 0;
    virtual bool setInboundFirewallStatusWithFilterInbound(bool filterInbound) = 0;
    virtual bool setOutboundFirewallStatusWithFilterOutbound(bool filterOutbound) = 0;
    virtual bool sendAllRulesToSysexWithOutbound(
        const std::vector<OutboundRule>& outbound,
        const std::vector<InboundRuleDictionary>& inbound) = 0;
    virtual bool sendInboundRulesToSysexWithInbound(
        const std::vector<InboundRuleDictionary>& inbound) = 0;
    virtual bool sendOutboundRulesToSysexWithOutbound(
        const std::vector<OutboundRule>& outbound) = 0;
    virtual bool sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system) = 0;
    virtual bool sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports) = 0;
    virtual bool printRules() = 0;
    virtual bool removeAllRules() = 0;
};

}  // namespace varnel
