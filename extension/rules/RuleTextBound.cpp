/*
 * Checks that every key and value of an outbound or inbound rule is within kMaxRuleTextLength,
 * walking the map in key order and stopping at the first text over the bound. Both overloads
 * report through logSkipped, so a rejected rule yields exactly one system-log line.
 */
#include "rules/RuleTextBound.h"

#include <string>

#include "platform/dispatch/Log.h"

namespace varnel {

namespace {

void logSkipped(std::string_view kind, std::string_view key, size_t length) {
    std::string line = "skipping ";
    line.append(kind);
    line += " rule with a text longer than " + std::to_string(kMaxRuleTextLength) + " bytes: ";
    // An over-long key is given by its size alone; a key within the bound is quoted, followed by
    // length.
    if (key.size() > kMaxRuleTextLength) {
        line += "a key of " + std::to_string(key.size()) + " bytes";
    } else {
        line += "\"";
        line.append(key);
        line += "\" holds " + std::to_string(length) + " bytes";
    }
    NSLog(line);
}

}  // namespace

bool withinRuleTextBound(const OutboundRule& rule, std::string_view kind) {
    for (const auto& [key, value] : rule) {
        if (key.size() > kMaxRuleTextLength || value.size() > kMaxRuleTextLength) {
            logSkipped(kind, key, value.size());
            return false;
        }
    }
    return true;
}

bool withinRuleTextBound(const InboundRuleDictionary& dictionary, std::string_view kind) {
    for (const auto& [key, values] : dictionary) {
        if (key.size() > kMaxRuleTextLength) {
            // Here the key itself is over-long, so logSkipped prints its size and the 0 is never
            // shown.
            logSkipped(kind, key, 0);
            return false;
        }
        for (const std::string& value : values) {
            if (value.size() > kMaxRuleTextLength) {
                logSkipped(kind, key, value.size());
                return false;
            }
        }
    }
    return true;
}

}  // namespace varnel
