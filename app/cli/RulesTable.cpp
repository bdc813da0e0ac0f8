/*
 * Turns the user's rules into three display forms for the rules command: rows for an aligned text
 * table, a one-line sentence per row, and a JSON list. ruleRows walks the outbound rules and then
 * the inbound ones, and maps each through a builder for its direction. It fills the expiry column
 * from expiryOf with the given time and boot id, then numbers the rows from 1 in that order.
 * renderRulesJson keeps the same order, so its numbers match the table. Text from the file passes
 * through printable before it reaches a row.
 */
#include "app/cli/RulesTable.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "app/prompt/PromptText.h"
#include "core/Verdict.h"

namespace varnel::app {

namespace {

// The order of the checks matters: no expiry reads "never", and an expired one reads "expired"
// even if it has a time. Only a live expiry shows its local time, or "until reboot" when it has no
// time. describeRow depends on these exact words.
std::string expiryColumn(const std::optional<Expiry>& expiry, WallClock::time_point now,
                         const std::string& bootId) {
    if (!expiry) {
        return "never";
    }
    if (isExpired(*expiry, now, bootId)) {
        return "expired";
    }
    return expiry->at ? formatLocalDateTime(*expiry->at) : "until reboot";
}

// The separator goes only between items, so {"80", "443"} with "," gives "80,443", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += separator;
        out += printable(text);
    }
    return out;
}

// The absent text is returned as given, while a found value goes through printable.
std::string valueOr(const OutboundRule& rule, const char* key, const char* absent) {
    const auto found = rule.find(key);
    return found == rule.end() ? absent : printable(found->second);
}

RuleRow outboundRow(const OutboundRule& rule) {
    RuleRow row;
    row.program = valueOr(rule, "path", "any program");
    // The uid is added only when the key exists, so the empty fallback of valueOr is never used
    // here.
    if (rule.contains("uid")) {
        row.program += " (uid " + valueOr(rule, "uid", "") + ")";
    }
    row.ports = valueOr(rule, "remotePort", "any");
    row.remote = "any";
    row.protocol = valueOr(rule, "socketProtocol", "any");
    const auto action = rule.find("action");
    // Only an action equal to kPassText shows "allow"; a missing action or any other value shows
    // "block".
    row.action = action != rule.end() && action->second == kPassText ? "allow" : "block";
    return row;
}

RuleRow inboundRow(const InboundRuleDictionary& rule) {
    // Returns a copy of the key's list, or an empty list when the key is absent, so emptiness can
    // be tested without a second lookup.
    const auto list = [&](const char* key) {
        const auto found = rule.find(key);
        return found == rule.end() ? std::vector<std::string>{} : found->second;
    };
    RuleRow row;
    row.direction = Direction::inbound;
    const std::vector<std::string> service = list("serviceName");
    // Only the first service name and the first remote address are shown; any later entries are
    // left out of the row.
    row.program = service.empty() ? "-" : printable(service.front());
    // A localPorts key holding an empty list gives an empty cell, while a missing key gives
    // "none".
    row.ports = rule.contains("localPorts") ? joined(list("localPorts"), ",") : "none";
    const std::vector<std::string> remote = list("remoteAddress");
    row.remote = remote.empty() ? "-" : printable(remote.front());
    row.protocol = rule.contains("socketProtocols") ? joined(list("socketProtocols"), ",") : "any";
    // For inbound rules the presence of an action key alone gives "allow", whatever its value.
    row.action = rule.contains("action") ? "allow" : "block";
    return row;
}

const char* directionName(Direction direction) {
    return direction == Direction::inbound ? "inbound" : "outbound";
}

}  // namespace

std::vector<RuleRow> ruleRows(const UserRules& rules, WallClock::time_point now,
                              const std::string& bootId) {
    std::vector<RuleRow> rows;
    for (const OutboundRule& rule : rules.outbound) {
        RuleRow row = outboundRow(rule);
        row.expires = expiryColumn(expiryOf(rule), now, bootId);
        rows.push_back(std::move(row));
    }
    for (const InboundRuleDictionary& rule : rules.inbound) {
        RuleRow row = inboundRow(rule);
        row.expires = expiryColumn(expiryOf(rule), now, bootId);
        rows.push_back(std::move(row));
    }
    // Numbering comes after both loops, so outbound rules take 1..n and inbound ones go on from
    // n+1; two outbound rules and one inbound rule give 1, 2, 3, with the inbound rule last.
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].number = i + 1;
    }
    return rows;
}

std::string renderRulesTable(const std::vector<RuleRow>& rows) {
    // With no rows the header is not printed either.
    if (rows.empty()) {
        return "No rules.\n";
    }
    using Line = std::array<std::string, 8>;
    std::vector<Line> lines{
        {"#", "DIRECTION", "PROGRAM/SERVICE", "PORTS", "REMOTE", "PROTOCOL", "ACTION", "EXPIRES"}};
    for (const RuleRow& row : rows) {
        lines.push_back({std::to_string(row.number), directionName(row.direction), row.program,
                         row.ports, row.remote, row.protocol, row.action, row.expires});
    }
    // Each width is the longest cell in its column, header included, counted in bytes.
    std::array<size_t, 8> widths{};
    for (const Line& line : lines) {
        for (size_t column = 0; column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], line[column].size());
        }
    }
    std::string out;
    for (const Line& line : lines) {
        std::string text;
        for (size_t column = 0; column < widths.size(); ++column) {
            text += line[column];
            // Every column but the last is padded to its width plus two spaces, and the last gets
            // no trailing padding; a "#" cell in a column 5 wide gets 5 - 1 + 2 = 6 spaces.
            if (column + 1 < widths.size()) {
                text += std::string(widths[column] - line[column].size() + 2, ' ');
            }
        }
        out += text + "\n";
    }
    return out;
}

std::string describeRow(const RuleRow& row) {
    std::string text = row.action + " " + directionName(row.direction) + " " + row.program;
    text += row.direction == Direction::inbound ? ", local ports " : ", port ";
    text += row.ports + ", protocol " + row.protocol + ", remote " + row.remote;
    // Matches the three fixed words from expiryColumn exactly: "never" becomes "no time limit",
    // the other two are kept, and anything else is taken as a local time after "until".
    if (row.expires == "never" || row.expires == "expired" || row.expires == "until reboot") {
        return text + ", " + (row.expires == "never" ? "no time limit" : row.expires);
    }
    return text + ", until " + row.expires;
}

std::string renderRulesJson(const UserRules& rules, WallClock::time_point now,
                            const std::string& bootId) {
    nlohmann::json list = nlohmann::json::array();
    // Generic over both rule types. number is the list size before the push, plus one, so it
    // follows ruleRows' numbering while both loops keep outbound first.
    const auto add = [&](const auto& rule, const char* direction) {
        const std::optional<Expiry> expiry = expiryOf(rule);
        // The expiry is read before the copy drops kExpiresKey, so "rule" holds the rule without
        // its expiry and "expires" carries expiryText instead.
        auto wire = rule;
        wire.erase(kExpiresKey);
        list.push_back({{"number", list.size() + 1},
                        {"direction", direction},
                        {"rule", wire},
                        {"expires", expiry ? nlohmann::json(expiryText(*expiry)) : nullptr},
                        {"expired", expiry && isExpired(*expiry, now, bootId)}});
    };
    for (const OutboundRule& rule : rules.outbound) {
        add(rule, "outbound");
    }
    for (const InboundRuleDictionary& rule : rules.inbound) {
        add(rule, "inbound");
    }
    // Indents by two spaces and does not escape to ASCII; the replace handler substitutes invalid
    // UTF-8 from the file instead of throwing during dump.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace varnel::app
