#include <string>

#include "control/IPCConnection.h"
#include "control/WireTypes.h"
#include "platform/Log.h"
#include "rules/DictionaryRendering.h"
#include "rules/InboundRuleModel.h"

namespace varnel {

using nlohmann::json;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Reads params as exactly the listed Booleans.
template <size_t N>
std::optional<std::array<bool, N>> booleans(const json& params, std::string* why) {
    if (!hasParamCount(params, N, why)) {
        return std::nullopt;
    }
    std::array<bool, N> values{};
    for (size_t i = 0; i < N; ++i) {
        auto value = boolFromJSON(params[i], why);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    return values;
}

// Answers a request that carries an id although the method has no reply, so that the caller is
// not left waiting; notifications get nothing.
void acknowledge(const XPCReply& reply) {
    if (reply.expectsReply()) {
        reply({});
    }
}

}  // namespace

bool IPCConnection::register_() {
    NSLog("Varnel app registered");
    return true;
}

bool IPCConnection::getInboundFirewallStatus() { return state_.filterInbound().get(); }

bool IPCConnection::getOutboundFirewallStatus() { return state_.filterOutbound().get(); }

void IPCConnection::setInboundFirewallStatusWithFilterInbound(bool filterInbound) {
    NSLog(std::string("set filterInbound ") + boolText(filterInbound));
    state_.inboundRulesQueue().sync([&] { state_.filterInbound().set(filterInbound); });
}

void IPCConnection::setOutboundFirewallStatusWithFilterOutbound(bool filterOutbound) {
    NSLog(std::string("set filterOutbound ") + boolText(filterOutbound));
    state_.outboundRulesQueue().sync([&] { state_.filterOutbound().set(filterOutbound); });
}

void IPCConnection::sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system) {
    NSLog("received outbound options from Varnel");
    state_.outboundRulesQueue().sync([&] {
        state_.dnsOption().set(dns);
        state_.rootOption().set(root);
        state_.systemOption().set(system);
        state_.lanOption().set(lan);
    });
}

void IPCConnection::sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports) {
    NSLog("received inbound options from Varnel");
    state_.inboundRulesQueue().sync([&] {
        state_.rapportdOption().set(rapportd);
        state_.dynportsOption().set(dynports);
    });
}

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

// Every value that crosses the socket is checked against the interface's types before anything
// is applied; a refused call changes nothing.
std::shared_ptr<const XPCMethodDispatcher> IPCConnection::providerDispatcher() {
    auto dispatcher = std::make_shared<XPCMethodDispatcher>();
    auto& d = *dispatcher;
    using Status = XPCCallStatus;

    d.setHandler("register:", [this](const json& params, const XPCReply& reply) {
        std::string why;
        if (!hasParamCount(params, 0, &why)) return Status::invalidParams(why);
        reply({register_()});
        return Status::accepted();
    });
    d.setHandler("getInboundFirewallStatus:", [this](const json& params, const XPCReply& reply) {
        std::string why;
        if (!hasParamCount(params, 0, &why)) return Status::invalidParams(why);
        reply({getInboundFirewallStatus()});
        return Status::accepted();
    });
    d.setHandler("getOutboundFirewallStatus:", [this](const json& params, const XPCReply& reply) {
        std::string why;
        if (!hasParamCount(params, 0, &why)) return Status::invalidParams(why);
        reply({getOutboundFirewallStatus()});
        return Status::accepted();
    });
    d.setHandler("setInboundFirewallStatusWithFilterInbound:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     auto values = booleans<1>(params, &why);
                     if (!values) return Status::invalidParams(why);
                     setInboundFirewallStatusWithFilterInbound((*values)[0]);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("setOutboundFirewallStatusWithFilterOutbound:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     auto values = booleans<1>(params, &why);
                     if (!values) return Status::invalidParams(why);
                     setOutboundFirewallStatusWithFilterOutbound((*values)[0]);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("sendOutboundOptionsToSysExWithDns:root:lan:system:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     auto v = booleans<4>(params, &why);
                     if (!v) return Status::invalidParams(why);
                     sendOutboundOptionsToSysExWithDns((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("sendInboundOptionsToSysExWithRapportd:dynports:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     auto v = booleans<2>(params, &why);
                     if (!v) return Status::invalidParams(why);
                     sendInboundOptionsToSysExWithRapportd((*v)[0], (*v)[1]);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("sendAllRulesToSysexWithOutbound:inbound:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     if (!hasParamCount(params, 2, &why)) return Status::invalidParams(why);
                     auto outbound = outboundRulesFromJSON(params[0], &why);
                     auto inbound = outbound ? inboundRulesFromJSON(params[1], &why) : std::nullopt;
                     if (!inbound) return Status::invalidParams(why);
                     sendAllRulesToSysexWithOutbound(*outbound, *inbound);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("sendInboundRulesToSysexWithInbound:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     if (!hasParamCount(params, 1, &why)) return Status::invalidParams(why);
                     auto inbound = inboundRulesFromJSON(params[0], &why);
                     if (!inbound) return Status::invalidParams(why);
                     sendInboundRulesToSysexWithInbound(*inbound);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("sendOutboundRulesToSysexWithOutbound:",
                 [this](const json& params, const XPCReply& reply) {
                     std::string why;
                     if (!hasParamCount(params, 1, &why)) return Status::invalidParams(why);
                     auto outbound = outboundRulesFromJSON(params[0], &why);
                     if (!outbound) return Status::invalidParams(why);
                     sendOutboundRulesToSysexWithOutbound(*outbound);
                     acknowledge(reply);
                     return Status::accepted();
                 });
    d.setHandler("printRules", [this](const json& params, const XPCReply& reply) {
        std::string why;
        if (!hasParamCount(params, 0, &why)) return Status::invalidParams(why);
        printRules();
        acknowledge(reply);
        return Status::accepted();
    });
    d.setHandler("removeAllRules", [this](const json& params, const XPCReply& reply) {
        std::string why;
        if (!hasParamCount(params, 0, &why)) return Status::invalidParams(why);
        removeAllRules();
        acknowledge(reply);
        return Status::accepted();
    });
    return dispatcher;
}

}  // namespace varnel
