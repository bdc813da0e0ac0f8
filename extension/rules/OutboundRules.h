#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/Verdict.h"
#include "rules/PrefixTrie.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The outbound ruleset: the rules in list order, as the listing prints them, and an index that
// finds the first rule in list order that concerns a flow without walking the list.
//
// A rule concerns a flow when each of its keys "uid", "remotePort" and "socketProtocol" that is
// present holds exactly the flow's text, and its "path", when present, is a prefix of the
// flow's path or rpath. Rules are grouped by which of the three exact-text keys they hold and
// their values; a group keeps the lowest position of its rules without "path" and a trie of
// its path prefixes. A match probes the at most eight key combinations in use and takes the
// lowest position found.
class OutboundRuleset {
  public:
    OutboundRuleset() = default;
    // Takes the rules in order; a rule with a key or value longer than kMaxRuleTextLength is
    // skipped with one system-log line. Build a pushed ruleset before entering the queue.
    explicit OutboundRuleset(const std::vector<OutboundRule>& rules);

    // Adds one rule at the end of the list, under the same length bound.
    void append(const OutboundRule& rule);

    // allow or drop from the first rule in list order that concerns the flow; none when no
    // rule does. A rule's verdict is allow when its "action" is exactly "PASS", drop otherwise.
    OptionalVerdict match(const FlowDescriptor& flow) const;

    const std::vector<OutboundRule>& rules() const { return rules_; }
    auto begin() const { return rules_.begin(); }
    auto end() const { return rules_.end(); }
    size_t size() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }

  private:
    // The values of the exact-text keys of one group; a key the group lacks holds "".
    struct ExactKey {
        uint8_t keys = 0;  // which of uid, remotePort, socketProtocol the rules hold
        std::string uid, remotePort, socketProtocol;
    };
    struct ExactKeyView {
        uint8_t keys = 0;
        std::string_view uid, remotePort, socketProtocol;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const ExactKeyView& key) const;
        size_t operator()(const ExactKey& key) const { return (*this)(view(key)); }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.keys == b.keys && a.uid == b.uid && a.remotePort == b.remotePort &&
                   a.socketProtocol == b.socketProtocol;
        }
    };
    struct Group {
        RulePosition withoutPath = kNoRule;
        PrefixTrie paths;
    };

    static ExactKeyView view(const ExactKey& key) {
        return {key.keys, key.uid, key.remotePort, key.socketProtocol};
    }
    void index(const OutboundRule& rule, RulePosition position);

    std::vector<OutboundRule> rules_;
    std::vector<bool> allows_;  // per rule: its verdict is allow
    std::unordered_map<ExactKey, Group, KeyHash, KeyEqual> groups_;
    uint8_t keyCombinations_ = 0;  // bit k set: some group has key combination k
};

}  // namespace varnel
