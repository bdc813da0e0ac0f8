/*
 * Builds and queries the outbound ruleset. Each accepted rule is stored in list order beside its
 * allow flag, then indexed into a group keyed by which of uid, remotePort and socketProtocol it
 * holds and by their texts. Within a group, a rule without "path" lowers the group's withoutPath
 * position, and a rule with one lowers the value under its path in the group's prefix trie. match
 * probes only the key combinations recorded in keyCombinations_, takes the lowest position that
 * any group, path prefix or rpath prefix yields, and reads that rule's allow flag.
 */
#include "rules/OutboundRules.h"

#include <algorithm>
#include <functional>

#include "rules/RuleTextBound.h"

namespace varnel {

namespace {

// Bits of ExactKey::keys. Three bits give combinations 0 through 7, which kKeyCombinations counts
// and keyCombinations_ records with one bit each.
constexpr uint8_t kUidKey = 1;
constexpr uint8_t kRemotePortKey = 2;
constexpr uint8_t kSocketProtocolKey = 4;
constexpr uint8_t kKeyCombinations = 8;

const std::string* find(const OutboundRule& rule, const char* key) {
    auto it = rule.find(key);
    return it == rule.end() ? nullptr : &it->second;
}

// Folds one text's hash into the running hash. The shifted copies of the running value make the
// result depend on the order in which fields are folded.
size_t combine(size_t hash, std::string_view text) {
    return hash ^ (std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (hash << 6) +
                   (hash >> 2));
}

}  // namespace

// Seeding with the keys bits keeps an absent key apart from a present empty value, since both
// leave the text empty. ExactKey hashes through view(), so a stored key and a probe hash alike.
size_t OutboundRuleset::KeyHash::operator()(const ExactKeyView& key) const {
    size_t hash = key.keys;
    hash = combine(hash, key.uid);
    hash = combine(hash, key.remotePort);
    return combine(hash, key.socketProtocol);
}

OutboundRuleset::OutboundRuleset(const std::vector<OutboundRule>& rules) {
    rules_.reserve(rules.size());
    allows_.reserve(rules.size());
    for (const OutboundRule& rule : rules) {
        append(rule);
    }
}

void OutboundRuleset::append(const OutboundRule& rule) {
    // A rule over the bound is dropped before it takes a position, so positions stay equal to
    // indices in rules_ and allows_.
    if (!withinRuleTextBound(rule, "outbound")) {
        return;
    }
    // Read before push_back, so it is the index the rule is about to take, for example 0 for the
    // first rule.
    const auto position = static_cast<RulePosition>(rules_.size());
    rules_.push_back(rule);
    const std::string* action = find(rule, "action");
    // A rule without "action" gets false here, so it drops.
    allows_.push_back(action != nullptr && verdictOfText(*action) == Verdict::allow);
    index(rule, position);
}

void OutboundRuleset::index(const OutboundRule& rule, RulePosition position) {
    ExactKey key;
    if (const std::string* uid = find(rule, "uid")) {
        key.keys |= kUidKey;
        key.uid = *uid;
    }
    if (const std::string* port = find(rule, "remotePort")) {
        key.keys |= kRemotePortKey;
        key.remotePort = *port;
    }
    if (const std::string* protocol = find(rule, "socketProtocol")) {
        key.keys |= kSocketProtocolKey;
        key.socketProtocol = *protocol;
    }
    // Records which combination is in use, for example uid plus socketProtocol gives keys 5 and
    // sets bit 5, so match probes only that shape.
    keyCombinations_ |= static_cast<uint8_t>(1u << key.keys);
    // operator[] creates an empty group on first use, whose withoutPath and trie values start at
    // kNoRule.
    Group& group = groups_[std::move(key)];
    // Positions only grow, so the first rule stored under a key keeps the lowest position.
    RulePosition& lowest = [&]() -> RulePosition& {
        const std::string* path = find(rule, "path");
        return path != nullptr ? group.paths.insert(*path) : group.withoutPath;
    }();
    // A fresh slot holds kNoRule, the largest RulePosition, so the first rule stored there always
    // sets it.
    lowest = std::min(lowest, position);
}

OptionalVerdict OutboundRuleset::match(const FlowDescriptor& flow) const {
    RulePosition first = kNoRule;
    const auto keep = [&](RulePosition position) { first = std::min(first, position); };
    // Each set bit of keyCombinations_ is one group shape. A flow can concern groups of several
    // shapes at once, so every shape is probed and the lowest position kept.
    for (uint8_t keys = 0; keys < kKeyCombinations; ++keys) {
        if ((keyCombinations_ & (1u << keys)) == 0) {
            continue;
        }
        // Fields outside keys stay empty views, matching the "" an ExactKey holds for a key it
        // lacks, so KeyEqual compares like with like.
        ExactKeyView probe{.keys = keys, .uid = {}, .remotePort = {}, .socketProtocol = {}};
        if ((keys & kUidKey) != 0) {
            probe.uid = flow.uid;
        }
        if ((keys & kRemotePortKey) != 0) {
            // A flow without a remote port cannot satisfy any rule that requires one, so the whole
            // shape is skipped.
            if (!flow.remotePort) {
                continue;
            }
            probe.remotePort = *flow.remotePort;
        }
        if ((keys & kSocketProtocolKey) != 0) {
            if (!flow.socketProtocol) {
                continue;
            }
            probe.socketProtocol = *flow.socketProtocol;
        }
        // Heterogeneous lookup with the view finds the group without copying the flow's texts into
        // strings.
        auto it = groups_.find(probe);
        if (it == groups_.end()) {
            continue;
        }
        // Passing kNoRule here changes nothing, because keep takes the minimum.
        keep(it->second.withoutPath);
        // Every stored path that prefixes the flow's path concerns it, not just the longest one;
        // the minimum over all of them decides.
        it->second.paths.forEachPrefixOf(flow.path, keep);
        if (flow.rpath) {
            // The rpath gets the same prefix test, so a rule whose path prefixes only the rpath
            // still concerns the flow.
            it->second.paths.forEachPrefixOf(*flow.rpath, keep);
        }
    }
    if (first == kNoRule) {
        return std::nullopt;
    }
    // first is a real position here, and positions are indices into allows_.
    return allows_[first] ? Verdict::allow : Verdict::drop;
}

}  // namespace varnel
