/*
 * Implements the extension's side of the control channel: IPCConnection's handlers read or change
 * the shared filter state, and providerDispatcher binds each selector to a handler that checks the
 * JSON params before calling it. Switches and options change through changeDecisions with the
 * inbound or outbound rules queue they belong to, and rulesets are replaced by swapping in one
 * that was built beforehand. Queries reply with one Boolean; one-way calls reply only when the
 * request expects a reply.
 */
#include <string>
#include <utility>

#include "control/IPCConnection.h"
#include "control/WireTypes.h"
#include "platform/dispatch/Log.h"
#include "rules/DictionaryRendering.h"
#include "rules/InboundRuleModel.h"

namespace varnel {

using nlohmann::json;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Reads the N params (already counted) as Booleans.
template <size_t N>
std::optional<std::array<bool, N>> booleans(const json& params, std::string* why) {
    // The values are returned only when all N reads succeed, so a failure at index 1 discards the
    // value already read at index 0.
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

// A call with a Boolean reply and no params.
void addQuery(XPCMethodDispatcher& dispatcher, const char* selector, std::function<bool()> read) {
    // The handler owns read. Params that are not an empty array are refused before read runs, so
    // "register:" called with any argument does not register.
    dispatcher.setHandler(selector,
                          [read = std::move(read)](const json& params, const XPCReply& reply) {
                              std::string why;
                              if (!hasParamCount(params, 0, &why)) {
                                  return XPCCallStatus::invalidParams(why);
                              }
                              // The reply is a one-element array holding read's Boolean.
                              reply({read()});
                              return XPCCallStatus::accepted();
                          });
}

// A one-way call of count params: apply checks them and applies the call, or says why not and
// changes nothing. A request that carries an id although the method has no reply is answered
// with no values, so that the caller is not left waiting.
void addOneWay(XPCMethodDispatcher& dispatcher, const char* selector, size_t count,
               std::function<bool(const json& params, std::string* why)> apply) {
    dispatcher.setHandler(
        selector, [count, apply = std::move(apply)](const json& params, const XPCReply& reply) {
            std::string why;
            // Counting first lets apply index params without checks; because of the short-circuit,
            // apply never sees an array of the wrong size.
            if (!hasParamCount(params, count, &why) || !apply(params, &why)) {
                return XPCCallStatus::invalidParams(why);
            }
            if (reply.expectsReply()) {
                reply({});
            }
            return XPCCallStatus::accepted();
        });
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
    // The switch changes through changeDecisions with the inbound rules queue, the same queue the
    // inbound ruleset is read through.
    state_.changeDecisions(state_.inboundRulesQueue(),
                           [&] { state_.filterInbound().set(filterInbound); });
}

void IPCConnection::setOutboundFirewallStatusWithFilterOutbound(bool filterOutbound) {
    NSLog(std::string("set filterOutbound ") + boolText(filterOutbound));
    state_.changeDecisions(state_.outboundRulesQueue(),
                           [&] { state_.filterOutbound().set(filterOutbound); });
}

void IPCConnection::sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system) {
    NSLog("received outbound options from Varnel");
    // All four options are set inside one closure passed to a single changeDecisions call on the
    // outbound queue.
    state_.changeDecisions(state_.outboundRulesQueue(), [&] {
        state_.dnsOption().set(dns);
        state_.rootOption().set(root);
        state_.systemOption().set(system);
        state_.lanOption().set(lan);
    });
}

void IPCConnection::sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports) {
    NSLog("received inbound options from Varnel");
    state_.changeDecisions(state_.inboundRulesQueue(), [&] {
        state_.rapportdOption().set(rapportd);
        state_.dynportsOption().set(dynports);
    });
}

void IPCConnection::sendAllRulesToSysexWithOutbound(
    const std::vector<OutboundRule>& outbound, const std::vector<InboundRuleDictionary>& inbound) {
    NSLog("received " + std::to_string(inbound.size()) + " inbound rules and " +
          std::to_string(outbound.size()) + " outbound rules from Varnel");
    // Rulesets are built, index and all, before entering their queues: a queue is held only
    // for the swap, and the old ruleset is destroyed after leaving it.
    OutboundRuleset outboundRules(outbound);
    // makeInboundRules turns dictionaries into rules; the tests show that a dictionary with
    // unreadable ports is kept with its ports empty rather than dropped.
    InboundRuleset inboundRules(makeInboundRules(inbound));
    // Outbound is swapped before inbound, each in its own changeDecisions call, so the two
    // rulesets are not replaced in a single step.
    state_.changeDecisions(state_.outboundRulesQueue(),
                           [&] { std::swap(state_.outboundRules(), outboundRules); });
    state_.changeDecisions(state_.inboundRulesQueue(),
                           [&] { std::swap(state_.inboundRules(), inboundRules); });
}

void IPCConnection::sendInboundRulesToSysexWithInbound(
    const std::vector<InboundRuleDictionary>& inbound) {
    NSLog("received " + std::to_string(inbound.size()) + " inbound rules from Varnel");
    // The callback logs each dictionary as it becomes a rule, after the count line.
    InboundRuleset rules(makeInboundRules(inbound, [](const InboundRuleDictionary& dictionary) {
        NSLog("adding rule " + renderDictionary(dictionary));
    }));
    state_.changeDecisions(state_.inboundRulesQueue(),
                           [&] { std::swap(state_.inboundRules(), rules); });
}

void IPCConnection::sendOutboundRulesToSysexWithOutbound(
    const std::vector<OutboundRule>& outbound) {
    NSLog("received " + std::to_string(outbound.size()) + " outbound rules from Varnel");
    OutboundRuleset rules(outbound);
    state_.changeDecisions(state_.outboundRulesQueue(),
                           [&] { std::swap(state_.outboundRules(), rules); });
}

void IPCConnection::removeAllRules() {
    // An empty, default-built ruleset is swapped in; the old one ends up in outboundRules and is
    // destroyed when the method returns.
    OutboundRuleset outboundRules;
    state_.changeDecisions(state_.outboundRulesQueue(), [&] {
        std::swap(state_.outboundRules(), outboundRules);
        // Logged inside the closure, so the line is written on every call, even when the ruleset
        // was already empty.
        NSLog("Outbound ruleset cleared");
    });
    InboundRuleset inboundRules;
    state_.changeDecisions(state_.inboundRulesQueue(), [&] {
        std::swap(state_.inboundRules(), inboundRules);
        NSLog("Inbound ruleset cleared");
    });
}

void IPCConnection::printRules() {
    constexpr const char* kStars = "********************";
    NSLog(kStars);
    NSLog("  INBOUND RULESET");
    // Each ruleset is walked inside sync on its own queue, the same queue its swaps go through;
    // the headers are logged outside, and the two listings are taken separately.
    state_.inboundRulesQueue().sync([&] {
        size_t index = 0;
        for (const InboundRule& rule : state_.inboundRules()) {
            // The index restarts at 0 for each ruleset; inbound rules print their description and
            // outbound rules print their rendered dictionary.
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
std::shared_ptr<const XPCMethodDispatcher> IPCConnection::providerDispatcher(
    std::weak_ptr<NSXPCConnection> caller) {
    // Each call builds a fresh dispatcher and hands it out as const once every selector is set.
    // Every handler captures this, so the handlers rely on this IPCConnection outliving the
    // dispatcher.
    auto dispatcher = std::make_shared<XPCMethodDispatcher>();
    auto& d = *dispatcher;

    // A registered connection is one the extension may ask the user through.
    addQuery(d, "register:", [this, caller] {
        // caller is held weakly, so a connection that is already gone is not recorded, yet
        // register_ still answers true.
        if (auto connection = caller.lock()) {
            setCurrentConnection(std::move(connection));
        }
        return register_();
    });
    addQuery(d, "getInboundFirewallStatus:", [this] { return getInboundFirewallStatus(); });
    addQuery(d, "getOutboundFirewallStatus:", [this] { return getOutboundFirewallStatus(); });
    // booleans<1> refuses a non-Boolean such as 1 or "true" before the setter runs.
    addOneWay(d, "setInboundFirewallStatusWithFilterInbound:", 1,
              [this](const json& params, std::string* why) {
                  auto v = booleans<1>(params, why);
                  if (v) setInboundFirewallStatusWithFilterInbound((*v)[0]);
                  return v.has_value();
              });
    addOneWay(d, "setOutboundFirewallStatusWithFilterOutbound:", 1,
              [this](const json& params, std::string* why) {
                  auto v = booleans<1>(params, why);
                  if (v) setOutboundFirewallStatusWithFilterOutbound((*v)[0]);
                  return v.has_value();
              });
    // The params arrive in the order dns, root, lan, system, matching the parts of the selector.
    addOneWay(d, "sendOutboundOptionsToSysExWithDns:root:lan:system:", 4,
              [this](const json& params, std::string* why) {
                  auto v = booleans<4>(params, why);
                  if (v) sendOutboundOptionsToSysExWithDns((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
                  return v.has_value();
              });
    addOneWay(d, "sendInboundOptionsToSysExWithRapportd:dynports:", 2,
              [this](const json& params, std::string* why) {
                  auto v = booleans<2>(params, why);
                  if (v) sendInboundOptionsToSysExWithRapportd((*v)[0], (*v)[1]);
                  return v.has_value();
              });
    // Outbound is read first and inbound only if outbound succeeded; neither ruleset changes
    // unless both lists parse.
    addOneWay(d, "sendAllRulesToSysexWithOutbound:inbound:", 2,
              [this](const json& params, std::string* why) {
                  auto outbound = outboundRulesFromJSON(params[0], why);
                  auto inbound = outbound ? inboundRulesFromJSON(params[1], why) : std::nullopt;
                  if (inbound) sendAllRulesToSysexWithOutbound(*outbound, *inbound);
                  return inbound.has_value();
              });
    addOneWay(d, "sendInboundRulesToSysexWithInbound:", 1,
              [this](const json& params, std::string* why) {
                  auto inbound = inboundRulesFromJSON(params[0], why);
                  if (inbound) sendInboundRulesToSysexWithInbound(*inbound);
                  return inbound.has_value();
              });
    addOneWay(d, "sendOutboundRulesToSysexWithOutbound:", 1,
              [this](const json& params, std::string* why) {
                  auto outbound = outboundRulesFromJSON(params[0], why);
                  if (outbound) sendOutboundRulesToSysexWithOutbound(*outbound);
                  return outbound.has_value();
              });
    // These take no params, and apply always succeeds, so only a wrong param count is refused.
    addOneWay(d, "printRules", 0, [this](const json&, std::string*) {
        printRules();
        return true;
    });
    addOneWay(d, "removeAllRules", 0, [this](const json&, std::string*) {
        removeAllRules();
        return true;
    });
    return dispatcher;
}

}  // namespace varnel
