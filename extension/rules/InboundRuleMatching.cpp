/*
 * Indexes an inbound ruleset so that a flow finds its first concerning rule without walking the
 * list. The constructor files each rule, by its position in rules_, into port tables for "any",
 * for "lan", for its literal address or for its wildcard pattern, and finishes every table. It
 * then files each pattern under its literal head or reversed literal tail in a trie, or in the
 * unanchored list. match reads the any, lan and literal tables, then tries only the pattern lists
 * the tries reach, keeping the lowest position seen.
 */
#include "rules/InboundRuleMatching.h"

#include <algorithm>
#include <string_view>

#include "rules/PatternMatching.h"
#include "support/TypeExtensions.h"

namespace varnel {

namespace {

// Compared byte for byte, so "ANY" is filed as a literal address, not as the keyword.
constexpr std::string_view kAnyAddress = "any";
constexpr std::string_view kLANAddress = "lan";
constexpr std::string_view kWildcards = "*?";

}  // namespace

InboundRuleset::InboundRuleset(std::vector<InboundRule> rules) : rules_(std::move(rules)) {
    std::unordered_map<std::string_view, uint32_t> patternIndex;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const InboundRule& rule = rules_[i];
        const auto position = static_cast<RulePosition>(i);
        const std::string& address = rule.remoteAddress;
        if (address == kAnyAddress) {
            any_.add(rule, position);
        } else if (address == kLANAddress) {
            lan_.add(rule, position);
        } else if (address.find_first_of(kWildcards) == std::string::npos) {
            literal_[address].add(rule, position);
        } else {
            // Identical pattern texts share one Pattern, whose tables hold the rules of every
            // copy. The map's views point into the address strings of rules_, which this loop does
            // not resize.
            auto [it, added] =
                patternIndex.try_emplace(address, static_cast<uint32_t>(patterns_.size()));
            if (added) {
                patterns_.push_back({address, {}});
            }
            patterns_[it->second].tables.add(rule, position);
        }
    }
    any_.finish();
    lan_.finish();
    for (auto& [address, tables] : literal_) {
        tables.finish();
    }
    for (size_t i = 0; i < patterns_.size(); ++i) {
        Pattern& pattern = patterns_[i];
        pattern.tables.finish();
        if (pattern.tables.lowestAdded() == kNoRule) {
            continue;  // its rules concern no flow that has a local port
        }
        const std::string_view text = pattern.text;
        // For "192.168.1.*9" the head is "192.168.1." and the tail "9". For "*.7" the head is
        // empty and the tail ".7", stored reversed as "7.". "*168*" has neither and goes to the
        // unanchored list.
        const std::string_view head = text.substr(0, text.find_first_of(kWildcards));
        const std::string_view tail = text.substr(text.find_last_of(kWildcards) + 1);
        RulePosition unanchored = kUnanchored;
        RulePosition& list = !head.empty() ? patternHeads_.insert(head)
                             : !tail.empty()
                                 ? patternTails_.insert(std::string(tail.rbegin(), tail.rend()))
                                 : unanchored;
        // A key new to the trie holds kNoRule and gets a fresh list. The local unanchored starts
        // at kUnanchored, so it always reuses list 0, which patternLists_ creates at construction.
        if (list == kNoRule) {
            list = static_cast<RulePosition>(patternLists_.size());
            patternLists_.emplace_back();
        }
        patternLists_[list].push_back(static_cast<uint32_t>(i));
    }
    // Sorting by each pattern's lowest position lets match stop at the first pattern that cannot
    // beat the best position found so far.
    for (auto& list : patternLists_) {
        std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
            return patterns_[a].tables.lowestAdded() < patterns_[b].tables.lowestAdded();
        });
    }
}

OptionalVerdict InboundRuleset::match(const FlowDescriptor& flow) const {
    if (rules_.empty()) {
        return std::nullopt;
    }
    // This comes after the empty test, so an empty ruleset gives no verdict even for a flow
    // without a local port.
    if (!flow.localPort) {
        return Verdict::allow;
    }
    const std::optional<int64_t> port = toInt(*flow.localPort);
    if (!port) {
        return std::nullopt;
    }
    const std::string_view protocol =
        flow.socketProtocol ? std::string_view(*flow.socketProtocol) : std::string_view();
    const std::string_view address = flow.remoteAddress;

    RulePosition first = any_.lowest(protocol, *port);
    if (flow.isLAN) {
        first = std::min(first, lan_.lowest(protocol, *port));
    }
    if (auto it = literal_.find(address); it != literal_.end()) {
        first = std::min(first, it->second.lowest(protocol, *port));
    }
    const auto tryPatterns = [&](RulePosition list) {
        for (uint32_t index : patternLists_[list]) {
            const Pattern& pattern = patterns_[index];
            if (pattern.tables.lowestAdded() >= first) {
                break;  // the rest of the list comes later still
            }
            const RulePosition position = pattern.tables.lowest(protocol, *port);
            if (position < first && matchesLikePattern(address, pattern.text)) {
                first = position;
            }
        }
    };
    patternHeads_.forEachPrefixOf(address, tryPatterns);
    patternTails_.forEachReversedSuffixOf(address, tryPatterns);
    tryPatterns(kUnanchored);
    if (first == kNoRule) {
        return std::nullopt;
    }
    return rules_[first].action ? Verdict::allow : Verdict::drop;
}

}  // namespace varnel
