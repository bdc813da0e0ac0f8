// Placeholder until the control channel's Unix-socket client is wired in: a client that never
// connects, so that every command reports the extension as unreachable and the agent keeps
// retrying. Replace this file with the real definition of makeProviderClient().

#include "app/ChannelClient.h"

namespace varnel::app {

namespace {

class UnavailableProviderClient final : public ProviderClient {
  public:
    void registerWithProvider(const std::string&, AppCommunication&,
                              std::function<void(bool)> completion) override {
        completion(false);
    }
    bool getInboundFirewallStatus(std::function<void(bool)>) override { return false; }
    bool getOutboundFirewallStatus(std::function<void(bool)>) override { return false; }
    bool setInboundFirewallStatusWithFilterInbound(bool) override { return false; }
    bool setOutboundFirewallStatusWithFilterOutbound(bool) override { return false; }
    bool sendAllRulesToSysexWithOutbound(const std::vector<OutboundRule>&,
                                         const std::vector<InboundRuleDictionary>&) override {
        return false;
    }
    bool sendInboundRulesToSysexWithInbound(const std::vector<InboundRuleDictionary>&) override {
        return false;
    }
    bool sendOutboundRulesToSysexWithOutbound(const std::vector<OutboundRule>&) override {
        return false;
    }
    bool sendOutboundOptionsToSysExWithDns(bool, bool, bool, bool) override { return false; }
    bool sendInboundOptionsToSysExWithRapportd(bool, bool) override { return false; }
    bool printRules() override { return false; }
    bool removeAllRules() override { return false; }
};

}  // namespace

std::unique_ptr<ProviderClient> makeProviderClient() {
    return std::make_unique<UnavailableProviderClient>();
}

}  // namespace varnel::app
