/*
 * Reads and writes the user's rules as JSON with strict type checks. Errors name the path and the
 * place, such as "outbound[1].remotePort", and the first error stops the whole parse. `parseRules`
 * hands each top-level key to a per-direction reader, which checks value types and "expires"
 * values while it fills `UserRules`. The file functions wrap the text-file helpers around parsing
 * and serializing. The list-editing functions compare rules with `sameRule`, which ignores
 * expiries, so a rule differing only in its expiry counts as the same rule.
 */
#include "app/files/RulesFile.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/files/RuleExpiry.h"

namespace varnel::app {

namespace {

using nlohmann::json;

// Always returns false, so callers can return its result as their own failure.
bool fail(std::string* error, const std::string& path, const std::string& where,
          const std::string& problem) {
    *error = path + ": " + where + ": " + problem;
    return false;
}

constexpr char kExpiryForm[] =
    "expected a UTC time like 2025-06-01T12:00:00Z, or boot: and a boot id";

// Every element must be an object whose values are all texts, and an "expires" text must parse as
// an expiry. Rules are appended to `rules` as they are read; on failure, `parseRules` discards the
// partly filled result.
bool readOutbound(const json& list, const std::string& path, UserRules& rules, std::string* error) {
    if (!list.is_array()) {
        return fail(error, path, "outbound", "expected a list of rules");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "outbound[" + std::to_string(i) + "]";
        if (!list[i].is_object()) {
            return fail(error, path, where, "expected an object of texts");
        }
        OutboundRule rule;
        for (const auto& [key, value] : list[i].items()) {
            if (!value.is_string()) {
                return fail(error, path, where + "." + key, "expected a text");
            }
            if (key == kExpiresKey && !parseExpiry(value.get<std::string>())) {
                return fail(error, path, where + "." + key, kExpiryForm);
            }
            rule.emplace(key, value.get<std::string>());
        }
        rules.outbound.push_back(std::move(rule));
    }
    return true;
}

bool readInbound(const json& list, const std::string& path, UserRules& rules, std::string* error) {
    if (!list.is_array()) {
        return fail(error, path, "inbound", "expected a list of rules");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "inbound[" + std::to_string(i) + "]";
        if (!list[i].is_object()) {
            return fail(error, path, where, "expected an object of lists of texts");
        }
        InboundRuleDictionary rule;
        for (const auto& [key, value] : list[i].items()) {
            // An empty list passes this check, since `all_of` over nothing is true. Only "expires"
            // demands exactly one element.
            const bool textList =
                value.is_array() && std::all_of(value.begin(), value.end(),
                                                [](const json& item) { return item.is_string(); });
            if (!textList) {
                return fail(error, path, where + "." + key, "expected a list of texts");
            }
            if (key == kExpiresKey &&
                (value.size() != 1 || !parseExpiry(value.front().get<std::string>()))) {
                return fail(error, path, where + "." + key,
                            std::string("a list of one text, ") + kExpiryForm);
            }
            rule.emplace(key, value.get<std::vector<std::string>>());
        }
        rules.inbound.push_back(std::move(rule));
    }
    return true;
}

}  // namespace

std::optional<UserRules> parseRules(const std::string& text, const std::string& path,
                                    std::string* error) {
    UserRules rules;
    // A blank file reads as no rules instead of as a JSON error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return rules;
    }
    const std::optional<json> document = parseJsonText(text, path, error);
    if (!document) {
        return std::nullopt;
    }
    if (!document->is_object()) {
        *error = path + ": expected an object with \"outbound\" and \"inbound\" lists";
        return std::nullopt;
    }
    // A missing "outbound" or "inbound" leaves that list empty; any other key fails the parse.
    for (const auto& [key, value] : document->items()) {
        const bool read = key == "outbound"  ? readOutbound(value, path, rules, error)
                          : key == "inbound" ? readInbound(value, path, rules, error)
                                             : fail(error, path, key,
                                                    "unknown key (expected \"outbound\" or "
                                                    "\"inbound\")");
        if (!read) {
            return std::nullopt;
        }
    }
    return rules;
}

std::string serializeRules(const UserRules& rules) {
    // The two lists are always written, even when empty, indented by two spaces, with a final
    // newline.
    const json document = {{"outbound", rules.outbound}, {"inbound", rules.inbound}};
    return document.dump(2) + "\n";
}

std::optional<UserRules> readRulesFile(const std::string& path, MissingFile missing,
                                       std::string* error) {
    // With `readsAsEmpty` a missing file gives empty text, which then parses to no rules.
    const std::optional<std::string> text = readTextFile(path, missing, error);
    if (!text) {
        return std::nullopt;
    }
    return parseRules(*text, path, error);
}

bool writeRulesFile(const std::string& path, const UserRules& rules, std::string* error) {
    return writeFileAtomically(path, serializeRules(rules), error);
}

bool addOutboundRuleOnce(UserRules& rules, const OutboundRule& rule) {
    // The comparison ignores expiries, so a rule that differs only in its expiry is not added
    // again.
    const auto same = [&](const OutboundRule& other) { return sameRule(other, rule); };
    if (std::any_of(rules.outbound.begin(), rules.outbound.end(), same)) {
        return false;
    }
    rules.outbound.push_back(rule);
    return true;
}

// Taken by value, so erasing the key leaves the caller's rules untouched.
bool sameRule(OutboundRule a, OutboundRule b) {
    a.erase(kExpiresKey);
    b.erase(kExpiresKey);
    return a == b;
}

bool sameRule(InboundRuleDictionary a, InboundRuleDictionary b) {
    a.erase(kExpiresKey);
    b.erase(kExpiresKey);
    return a == b;
}

void putRuleFirst(UserRules& rules, const OutboundRule& rule) {
    // Every equal rule is removed, whatever its expiry, before the given one goes in front; the
    // other rules keep their order.
    std::erase_if(rules.outbound, [&](const OutboundRule& other) { return sameRule(other, rule); });
    rules.outbound.insert(rules.outbound.begin(), rule);
}

void putRuleFirst(UserRules& rules, const InboundRuleDictionary& rule) {
    std::erase_if(rules.inbound,
                  [&](const InboundRuleDictionary& other) { return sameRule(other, rule); });
    rules.inbound.insert(rules.inbound.begin(), rule);
}

}  // namespace varnel::app
