#include <string>

#include "control/IPCConnection.h"
#include "platform/Log.h"
#include "rules/DictionaryRendering.h"
#include "rules/InboundRuleModel.h"

namespace varnel {

void IPCConnection::sendAllRulesToSysexWithOutbound(
    const std::vector<OutboundRule>& outbound, const std::vector<InboundRuleDictionary>& inbound) {
    NSLog("received " + std::to_string(inbound.size()) + " inbound rules and " +
          std::to_string(outbound.size()) + " outbound rules from Varnel");
    state_.outboundRulesQueue().sync([&] { state_.outboundRules() = outbound; });
    state_.inboundRulesQueue().sync([&] { replaceInboundRules(state_.inboundRules(), inbound); });
}

void IPCConnection::sendInboundRulesToSysexWithInbound(
    const std::vector<InboundRuleDictionary>& inbound) {
    NSLog("received " + std::to_string(inbound.size()) + " inbound rules from Varnel");
    state_.inboundRulesQueue().sync([&] {
        replaceInboundRules(state_.inboundRules(), inbound,
                            [](const InboundRuleDictionary& dictionary) {
                                NSLog("adding rule " + renderDictionary(dictionary));
                            });
    });
}

void IPCConnection::sendOutboundRulesToSysexWithOutbound(
    const std::vector<OutboundRule>& outbound) {
    NSLog("received " + std::to_string(outbound.size()) + " outbound rules from Varnel");
    state_.outboundRulesQueue().sync([&] { state_.outboundRules() = outbound; });
}

void IPCConnection::removeAllRules() {
    state_.outboundRulesQueue().sync([&] {
        state_.outboundRules().clear();
        NSLog("Outbound ruleset cleared");
    });
    state_.inboundRulesQueue().sync([&] {
        state_.inboundRules().clear();
        NSLog("Inbound ruleset cleared");
    });
}

void IPCConnection::printRules() {
    constexpr const char* kStars = "********************";
    NSLog(kStars);
    NSLog("  INBOUND RULESET");
    state_.inboundRulesQueue().sync([&] {
        size_t index = 0;
        for (const InboundRule& rule : state_.inboundRules()) {
            NSLog("RULE " + std::to_string(index++) + ":\n" + ruleDescription(rule));
        }
    });
    NSLog(kStars);
    NSLog("  OUTBOUND RULESET");
    state_.outboundRulesQueue().sync([&] {
        size_t index = 0;
        for (const OutboundRule& rule : state_.outboundRules()) {
            NSLog("RULE " + std::to_string(index++) + ":\n" + renderDictionary(rule));
        }
    });
    NSLog("**** END OF RULES *****");
}

}  // namespace varnel
