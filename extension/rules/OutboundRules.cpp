#include "rules/OutboundRules.h"

namespace varnel {

namespace {

const std::string* find(const OutboundRule& rule, const char* key) {
    auto it = rule.find(key);
    return it == rule.end() ? nullptr : &it->second;
}

// A present key requires the flow to have the field with exactly that text.
bool sameOptionalText(const std::string* wanted, const std::optional<std::string>& actual) {
    return wanted == nullptr || (actual && *actual == *wanted);
}

}  // namespace

OptionalVerdict matchOutboundRule(const FlowDescriptor& flow, const OutboundRule& rule) {
    if (const std::string* uid = find(rule, "uid"); uid != nullptr && *uid != flow.uid) {
        return std::nullopt;
    }
    if (const std::string* path = find(rule, "path"); path != nullptr) {
        const bool ownPath = flow.path.starts_with(*path);
        const bool responsiblePath = flow.rpath && flow.rpath->starts_with(*path);
        if (!ownPath && !responsiblePath) {
            return std::nullopt;
        }
    }
    if (!sameOptionalText(find(rule, "remotePort"), flow.remotePort) ||
        !sameOptionalText(find(rule, "socketProtocol"), flow.socketProtocol)) {
        return std::nullopt;
    }
    const std::string* action = find(rule, "action");
    return action != nullptr ? verdictOfText(*action) : Verdict::drop;
}

OptionalVerdict matchOutboundRules(const FlowDescriptor& flow,
                                   const std::vector<OutboundRule>& rules) {
    for (const OutboundRule& rule : rules) {
        if (OptionalVerdict verdict = matchOutboundRule(flow, rule)) {
            return verdict;
        }
    }
    return std::nullopt;
}

}  // namespace varnel
