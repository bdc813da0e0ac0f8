/*
 * Converts between the control channel's JSON values and the rule, flow and prompt-reply types.
 * Readers check each value's JSON type before taking it and stop at the first mismatch, leaving
 * the reason in why when the caller passes one. Writers build the same shapes back, with unset
 * optionals as null. The flow and reply readers use hasParamCount to fix the array length before
 * they index into it.
 */
#include "control/WireTypes.h"

namespace varnel {

using nlohmann::json;

namespace {

// Stores text only when a destination was given and always yields an empty optional, so any reader
// can fail with a single return.
template <class T>
std::optional<T> refuse(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
    return std::nullopt;
}

std::optional<std::string> textFromJSON(const json& value, const char* what, std::string* why) {
    if (!value.is_string()) {
        return refuse<std::string>(why, std::string(what) + " must be a text");
    }
    return value.get<std::string>();
}

// Three outcomes: JSON null gives a present outer optional holding no text, a string gives that
// text, and any other type gives an empty outer optional, which is the failure.
std::optional<std::optional<std::string>> optionalTextFromJSON(const json& value, const char* what,
                                                               std::string* why) {
    if (value.is_null()) {
        return std::optional<std::string>();
    }
    auto text = textFromJSON(value, what, why);
    if (!text) {
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*text));
}

// read fills why itself when it fails; the first bad element aborts the whole list, so a partial
// list is never returned.
template <class Item, class Reader>
std::optional<std::vector<Item>> listFromJSON(const json& value, const char* what, Reader read,
                                              std::string* why) {
    if (!value.is_array()) {
        return refuse<std::vector<Item>>(why, std::string(what) + " must be an array");
    }
    std::vector<Item> items;
    items.reserve(value.size());
    for (const json& element : value) {
        auto item = read(element, why);
        if (!item) {
            return std::nullopt;
        }
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace

bool hasParamCount(const json& params, size_t count, std::string* why) {
    if (!params.is_array() || params.size() != count) {
        // For example, count 1 gives "expected 1 parameter" and count 9 gives "expected 9
        // parameters"; a value that is not an array fails with the same text.
        refuse<bool>(why,
                     "expected " + std::to_string(count) + " parameter" + (count == 1 ? "" : "s"));
        return false;
    }
    return true;
}

std::optional<bool> boolFromJSON(const json& value, std::string* why) {
    if (!value.is_boolean()) {
        return refuse<bool>(why, "expected a Boolean");
    }
    return value.get<bool>();
}

std::optional<OutboundRule> outboundRuleFromJSON(const json& value, std::string* why) {
    if (!value.is_object()) {
        return refuse<OutboundRule>(why, "an outbound rule must be an object of texts");
    }
    OutboundRule rule;
    // Every value must be a string: one number or nested object anywhere refuses the whole rule,
    // and the message names its key.
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_string()) {
            return refuse<OutboundRule>(why, "outbound rule value \"" + key + "\" must be a text");
        }
        rule.emplace(key, entry.get<std::string>());
    }
    return rule;
}

std::optional<std::vector<OutboundRule>> outboundRulesFromJSON(const json& value,
                                                               std::string* why) {
    return listFromJSON<OutboundRule>(value, "the outbound rule list", outboundRuleFromJSON, why);
}

std::optional<InboundRuleDictionary> inboundRuleFromJSON(const json& value, std::string* why) {
    if (!value.is_object()) {
        return refuse<InboundRuleDictionary>(
            why, "an inbound rule must be an object of arrays of texts");
    }
    InboundRuleDictionary rule;
    for (const auto& [key, entry] : value.items()) {
        const std::string what = "inbound rule value \"" + key + "\"";
        if (!entry.is_array()) {
            return refuse<InboundRuleDictionary>(why, what + " must be an array of texts");
        }
        std::vector<std::string> texts;
        // An empty array is accepted and stored as an empty list for that key.
        for (const json& element : entry) {
            if (!element.is_string()) {
                return refuse<InboundRuleDictionary>(why, what + " must hold only texts");
            }
            texts.push_back(element.get<std::string>());
        }
        rule.emplace(key, std::move(texts));
    }
    return rule;
}

std::optional<std::vector<InboundRuleDictionary>> inboundRulesFromJSON(const json& value,
                                                                       std::string* why) {
    return listFromJSON<InboundRuleDictionary>(value, "the inbound rule list", inboundRuleFromJSON,
                                               why);
}

json toJSON(const OutboundRule& rule) {
    json object = json::object();
    for (const auto& [key, value] : rule) {
        object[key] = value;
    }
    return object;
}

json toJSON(const std::vector<OutboundRule>& rules) {
    json array = json::array();
    for (const OutboundRule& rule : rules) {
        array.push_back(toJSON(rule));
    }
    return array;
}

json toJSON(const InboundRuleDictionary& rule) {
    json object = json::object();
    for (const auto& [key, values] : rule) {
        object[key] = values;
    }
    return object;
}

json toJSON(const std::vector<InboundRuleDictionary>& rules) {
    json array = json::array();
    for (const InboundRuleDictionary& rule : rules) {
        array.push_back(toJSON(rule));
    }
    return array;
}

namespace {
json optionalToJSON(const std::optional<std::string>& text) {
    // Absent text becomes JSON null, which optionalTextFromJSON reads back as absent.
    return text ? json(*text) : json(nullptr);
}
}  // namespace

json::array_t promptParams(const FlowDescriptor& flow) {
    // The order must match flowFromPromptParams index by index; the reader expects uid as text and
    // isLAN as a Boolean.
    return {flow.path,
            flow.uid,
            optionalToJSON(flow.rpath),
            flow.direction,
            flow.remoteAddress,
            optionalToJSON(flow.localPort),
            optionalToJSON(flow.remotePort),
            optionalToJSON(flow.socketProtocol),
            flow.isLAN};
}

std::optional<FlowDescriptor> flowFromPromptParams(const json& params, std::string* why) {
    if (!hasParamCount(params, 9, why)) {
        return std::nullopt;
    }
    FlowDescriptor flow;
    auto path = textFromJSON(params[0], "path", why);
    // Each field is read only when the one before it succeeded, so why holds the first failure and
    // later fields are not examined; a failure anywhere leaves isLAN empty.
    auto uid = path ? textFromJSON(params[1], "uid", why) : std::nullopt;
    auto rpath = uid ? optionalTextFromJSON(params[2], "rpath", why) : std::nullopt;
    auto direction = rpath ? textFromJSON(params[3], "direction", why) : std::nullopt;
    auto remote = direction ? textFromJSON(params[4], "remoteAddress", why) : std::nullopt;
    auto localPort = remote ? optionalTextFromJSON(params[5], "localPort", why) : std::nullopt;
    auto remotePort = localPort ? optionalTextFromJSON(params[6], "remotePort", why) : std::nullopt;
    auto protocol =
        remotePort ? optionalTextFromJSON(params[7], "socketProtocol", why) : std::nullopt;
    auto isLAN = protocol ? boolFromJSON(params[8], why) : std::nullopt;
    if (!isLAN) {
        return std::nullopt;
    }
    return FlowDescriptor{*path,      *uid,        *rpath,    *direction, *remote,
                          *localPort, *remotePort, *protocol, *isLAN};
}

json::array_t promptResult(const PromptReply& reply) {
    // Each slot is null when the reply leaves that part unset.
    return {reply.inboundRules ? toJSON(*reply.inboundRules) : json(nullptr),
            reply.verdict ? json(*reply.verdict) : json(nullptr),
            reply.outboundRule ? toJSON(*reply.outboundRule) : json(nullptr)};
}

std::optional<PromptReply> promptReplyFromResult(const json& result, std::string* why) {
    if (!hasParamCount(result, 3, why)) {
        return std::nullopt;
    }
    PromptReply reply;
    // A null slot leaves the field unset rather than empty; for example, [null, some text, null]
    // gives a reply carrying only a verdict.
    if (!result[0].is_null()) {
        reply.inboundRules = inboundRulesFromJSON(result[0], why);
        if (!reply.inboundRules) {
            return std::nullopt;
        }
    }
    if (!result[1].is_null()) {
        reply.verdict = textFromJSON(result[1], "the verdict", why);
        if (!reply.verdict) {
            return std::nullopt;
        }
    }
    if (!result[2].is_null()) {
        reply.outboundRule = outboundRuleFromJSON(result[2], why);
        if (!reply.outboundRule) {
            return std::nullopt;
        }
    }
    return reply;
}

}  // namespace varnel
