/*
 * Turns wire dictionaries, each mapping a key to a list of texts, into InboundRule values, and
 * turns rules back into listing text. makeInboundRules filters each dictionary by the text bound,
 * runs the caller's hook, builds the rule with makeInboundRule, and logs the dictionaries it
 * cannot build. ruleDescription uses localPortsDescription for its port part.
 */
#include "rules/InboundRuleModel.h"

#include "platform/dispatch/Log.h"
#include "rules/DictionaryRendering.h"
#include "rules/RuleTextBound.h"
#include "support/TypeExtensions.h"

namespace varnel {

namespace {

// A null result means the key is absent, which callers treat differently from a present but empty
// list.
const std::vector<std::string>* find(const InboundRuleDictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            text.append(separator);
        }
        text.append(parts[i]);
    }
    return text;
}

}  // namespace

std::optional<InboundRule> makeInboundRule(const InboundRuleDictionary& dictionary) {
    const auto* remoteAddress = find(dictionary, "remoteAddress");
    if (remoteAddress == nullptr || remoteAddress->empty()) {
        return std::nullopt;
    }
    InboundRule rule;
    if (const auto* serviceName = find(dictionary, "serviceName");
        serviceName != nullptr && !serviceName->empty()) {
        // Only the first text is used; further texts under serviceName or remoteAddress are
        // ignored.
        rule.serviceName = serviceName->front();
    }
    // The key's presence alone means pass; its list, even an empty one, is not read.
    rule.action = find(dictionary, "action") != nullptr;
    if (const auto* protocols = find(dictionary, "socketProtocols")) {
        // A present but empty list is kept as it is, which differs from having no protocol limit
        // at all.
        rule.socketProtocols = *protocols;
    }
    rule.remoteAddress = remoteAddress->front();
    if (const auto* ports = find(dictionary, "localPorts")) {
        for (const std::string& text : *ports) {
            // Texts that fail both checks, such as "0", "90:80" or "80:80", are dropped. Order and
            // duplicates are kept, and "080" becomes the single port 80.
            if (isValidPort(text)) {
                const int64_t port = *toInt(text);
                rule.localPorts.push_back({port, port});
            } else if (auto range = portRange(text)) {
                rule.localPorts.push_back({range->first, range->second});
            }
        }
    }
    return rule;
}

std::vector<std::string> localPortsDescription(const InboundRule& rule) {
    std::vector<std::string> texts;
    texts.reserve(rule.localPorts.size());
    for (const PortRange& range : rule.localPorts) {
        texts.push_back(range.lower == range.upper
                            ? std::to_string(range.lower)
                            : std::to_string(range.lower) + ":" + std::to_string(range.upper));
    }
    return texts;
}

std::string ruleDescription(const InboundRule& rule) {
    std::string text = rule.action ? "Pass in " : "Block in ";
    if (rule.socketProtocols) {
        text += join(*rule.socketProtocols, ",") + " ";
    }
    text += "from " + rule.remoteAddress;
    // Ranges are joined with ":" as well, so ports 22 and 6000:6010 print as "22:6000:6010". A
    // present but empty protocol list still adds its trailing blank.
    text += " to local ports " + join(localPortsDescription(rule), ":");
    text += " (" + rule.serviceName + ")";
    return text;
}

std::vector<InboundRule> makeInboundRules(
    const std::vector<InboundRuleDictionary>& list,
    const std::function<void(const InboundRuleDictionary&)>& beforeEach) {
    std::vector<InboundRule> rules;
    rules.reserve(list.size());
    for (const InboundRuleDictionary& dictionary : list) {
        // The bound is checked before the hook and before building, so neither of them sees an
        // over-long dictionary.
        if (!withinRuleTextBound(dictionary, "inbound")) {
            continue;
        }
        if (beforeEach) {
            beforeEach(dictionary);
        }
        if (auto rule = makeInboundRule(dictionary)) {
            rules.push_back(std::move(*rule));
        } else {
            NSLog("skipping malformed inbound rule without a remote address " +
                  renderDictionary(dictionary));
        }
    }
    return rules;
}

}  // namespace varnel
