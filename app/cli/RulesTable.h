#pragma once

#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"

namespace varnel::app {

// One rule of the rules file as the rules command shows it. Numbers run from 1 over the
// outbound rules, then on over the inbound ones: delete takes the same numbers.
struct RuleRow {
    size_t number = 0;
    Direction direction = Direction::outbound;
    std::string program;   // the path (outbound, with its uid) or the service name (inbound)
    std::string ports;     // the remote port (outbound) or the local ports (inbound)
    std::string remote;    // "any" (outbound rules do not look at it) or the remote hosts
    std::string protocol;  // "any" or the protocols
    std::string action;    // "allow" or "block"
    std::string expires;   // "never", "until reboot", a local time, or "expired"
    friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

// Texts from the file are shown with control characters escaped. Local times are those of the
// process's time zone.
std::vector<RuleRow> ruleRows(const UserRules& rules, WallClock::time_point now,
                              const std::string& bootId);

// The rows under a header, in aligned columns; "No rules." for none.
std::string renderRulesTable(const std::vector<RuleRow>& rows);

// One line: "allow outbound /usr/bin/curl, port 443, protocol tcp, remote any, until ...".
std::string describeRow(const RuleRow& row);

// A JSON list: {"number", "direction", "rule" (as the extension gets it), "expires" (the file's
// text, or null), "expired"} per rule, in the order of the table.
std::string renderRulesJson(const UserRules& rules, WallClock::time_point now,
                            const std::string& bootId);

}  // namespace varnel::app
