// An inbound rule dictionary as the main application sends it (JSON), built into a rule and
// described; a list of them built into a ruleset whose index must agree with the plain walk;
// and texts as local ports, through the port conversions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "control/WireTypes.h"
#include "rules/InboundRuleMatching.h"
#include "rules/InboundRuleModel.h"
#include "rules/RulesTestSupport.h"
#include "support/TypeExtensions.h"

using namespace varnel;
using fuzzing::require;
using nlohmann::json;

namespace {

// Strict decimal with an optional sign, computed here without the code under test.
std::optional<int64_t> referenceInt(std::string_view text) {
    // Only one sign is consumed. In "+-1" the '-' then fails the digit test.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty text or a lone sign has no digits, so it is rejected.
    if (i == text.size()) {
        return std::nullopt;
    }
    // A 128-bit accumulator holds values past the 64-bit range, so overflow is detected instead of
    // wrapping.
    __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        // INT64_MAX + 1 is the largest magnitude any accepted text can have, namely that of
        // "-9223372036854775808". Stopping there keeps further digits from overflowing the 128-bit
        // value. "9223372036854775808" survives this check and is rejected below because it is
        // positive.
        if (value > (static_cast<__int128>(INT64_MAX) + 1)) {
            return std::nullopt;
        }
    }
    // Negating 2^63 gives exactly INT64_MIN, so that text passes the bounds check below.
    value = negative ? -value : value;
    if (value > INT64_MAX || value < INT64_MIN) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

void checkPortText(std::string_view text) {
    const auto value = toInt(text);
    require(value == referenceInt(text), "toInt is strict signed decimal within 64 bits");
    // A port is any integer text from 1 to 65535, so "+443" and "0080" both count.
    require(isValidPort(text) == (value && *value >= 1 && *value <= 65535),
            "a valid port is an integer text of 1...65535");
    const auto range = portRange(text);
    require(isValidPortRange(text) == range.has_value(), "portRange agrees with isValidPortRange");
    if (range) {
        require(1 <= range->first && range->first < range->second && range->second <= 65535,
                "a port range is 1 <= lower < upper <= 65535");
        // The two bounds, parsed again from the text on either side of the single colon, must
        // equal the returned pair.
        const size_t colon = text.find(':');
        require(colon != std::string_view::npos && text.find(':', colon + 1) == text.npos,
                "a port range has exactly one colon");
        require(toInt(text.substr(0, colon)) == range->first &&
                    toInt(text.substr(colon + 1)) == range->second,
                "a port range's bounds are its two integer texts");
    }
}

void checkRule(const InboundRuleDictionary& dictionary) {
    const auto rule = makeInboundRule(dictionary);
    const auto address = dictionary.find("remoteAddress");
    // A rule is built exactly when remoteAddress has at least one value; every other entry is
    // optional.
    require(rule.has_value() == (address != dictionary.end() && !address->second.empty()),
            "a rule is built exactly when remoteAddress has a value");
    if (!rule) {
        return;
    }
    require(rule->remoteAddress == address->second.front(), "the first remoteAddress is kept");
    // Only the presence of "action" matters, not its value.
    require(rule->action == dictionary.contains("action"), "an action entry makes the rule pass");
    size_t usable = 0;
    if (auto ports = dictionary.find("localPorts"); ports != dictionary.end()) {
        for (const std::string& text : ports->second) {
            checkPortText(text);
            // Each text that is a port or a range counts once. Any other text is dropped without
            // failing the rule.
            usable += isValidPort(text) || isValidPortRange(text) ? 1 : 0;
        }
    }
    require(rule->localPorts.size() == usable, "every usable port text gives one range");
    for (const PortRange& range : rule->localPorts) {
        // Unlike portRange's strict lower < upper, a built rule's range may have equal bounds.
        require(1 <= range.lower && range.lower <= range.upper && range.upper <= 65535,
                "a built rule's ranges satisfy 1 <= lower <= upper <= 65535");
    }
    require(localPortsDescription(*rule).size() == rule->localPorts.size(),
            "one description per range");
    const std::string description = ruleDescription(*rule);
    require(description.starts_with(rule->action ? "Pass in " : "Block in "),
            "the description starts with the action");
}

// Flows made of the rules' own addresses (and those with wildcards spelt out), ports at and
// just outside their ranges, and their protocols: the flows most likely to find an index wrong.
void checkRulesetIndex(const std::vector<InboundRuleDictionary>& list) {
    // The cap is checked before pushing, so a list can pass it. Addresses grow 1, 3, 5, 7, 9 and
    // ports likewise, while protocols stop at 8. That allows up to 9 × 9 × 8 × 2 = 1296 flows per
    // input.
    constexpr size_t kMostOfEach = 8;
    const InboundRuleset ruleset(makeInboundRules(list));
    // These seeds make even an empty ruleset produce flows: one address, a non-numeric port, and
    // tcp and udp.
    std::vector<std::string> addresses = {"192.168.1.7"};
    std::vector<std::string> ports = {"x"};
    std::vector<std::string> protocols = {"tcp", "udp"};
    for (const InboundRule& rule : ruleset) {
        if (addresses.size() < kMostOfEach) {
            std::string spelt = rule.remoteAddress;
            // Replacing '*' and '?' with fixed digits turns a pattern into a concrete address that
            // it should match.
            std::replace(spelt.begin(), spelt.end(), '*', '1');
            std::replace(spelt.begin(), spelt.end(), '?', '2');
            addresses.push_back(rule.remoteAddress);
            addresses.push_back(spelt);
        }
        for (const PortRange& range : rule.localPorts) {
            if (ports.size() < kMostOfEach) {
                ports.push_back(std::to_string(range.lower));
                // upper + 1 lies just outside the range. For an upper bound of 65535 it gives
                // "65536".
                ports.push_back(std::to_string(range.upper + 1));
            }
        }
        if (rule.socketProtocols && !rule.socketProtocols->empty() &&
            protocols.size() < kMostOfEach) {
            protocols.push_back(rule.socketProtocols->front());
        }
    }
    // Only the four fields set below change between combinations; the rest come from the test
    // helper's flow.
    FlowDescriptor flow = testing::inboundFlow();
    for (const std::string& address : addresses) {
        for (const std::string& port : ports) {
            for (const std::string& protocol : protocols) {
                for (const bool isLAN : {false, true}) {
                    flow.remoteAddress = address;
                    flow.localPort = port;
                    flow.socketProtocol = protocol;
                    flow.isLAN = isLAN;
                    // The indexed lookup and the plain walk over the same rules must pick the same
                    // result for every combination.
                    require(ruleset.match(flow) == testing::walkInboundRules(flow, ruleset.rules()),
                            "the inbound index finds the rule the plain walk finds");
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLogs();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Parsing does not throw. Invalid JSON gives a discarded value.
    const json parsed = json::parse(input, nullptr, false);
    if (parsed.is_discarded()) {
        // Not JSON: each line is a port text.
        size_t start = 0;
        // The `<=` makes the last segment count too. "1\n" checks "1" and then "", after which
        // start = end + 1 passes the size and the loop ends.
        while (start <= input.size()) {
            const size_t end = std::min(input.find('\n', start), input.size());
            checkPortText(input.substr(start, end - start));
            start = end + 1;
        }
        return 0;
    }
    // A list is tried first; a single dictionary is tried only when the text is not a list.
    if (auto list = inboundRulesFromJSON(parsed, nullptr)) {
        for (const InboundRuleDictionary& dictionary : *list) {
            checkRule(dictionary);
        }
        // Re-encoding the list and reading it back must give an equal list.
        require(inboundRulesFromJSON(toJSON(*list), nullptr) == list,
                "an inbound list survives a round trip");
        checkRulesetIndex(*list);
    } else if (auto dictionary = inboundRuleFromJSON(parsed, nullptr)) {
        checkRule(*dictionary);
    }
    return 0;
}
