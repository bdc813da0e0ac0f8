#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/FlowDescriptor.h"
#include "core/Verdict.h"
#include "rules/PortTable.h"
#include "rules/PrefixTrie.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The inbound ruleset: the rules in list order, as the listing prints them, and an index that
// finds the first rule in list order that concerns a flow without walking the list.
//
// A rule concerns a flow when one of its ranges covers the flow's local port, its protocol list
// (when present) names the flow's protocol, and its remote address is "any", is "lan" for a
// LAN flow, equals the flow's address, or is a LIKE pattern the address matches. A flow without
// a local port is allowed by the first rule, whatever its action. The index holds port tables
// per remote-address condition: one for "any", one for "lan", one per literal address in a
// hash, and one per wildcard pattern. A pattern is found through the literal text before its
// first wildcard, which must begin the address (a trie); one that starts with a wildcard,
// through the literal text after its last wildcard, which must end the address (a trie of
// reversed texts); one with a wildcard at both ends sits in a list that every flow tries. The
// lowest position found wins.
class InboundRuleset {
  public:
    InboundRuleset() = default;
    // Indexes the rules, in order. Build a received ruleset before entering the queue.
    explicit InboundRuleset(std::vector<InboundRule> rules);

    // allow or drop from the first rule in list order that concerns the flow; none when no
    // rule does.
    OptionalVerdict match(const FlowDescriptor& flow) const;

    const std::vector<InboundRule>& rules() const { return rules_; }
    auto begin() const { return rules_.begin(); }
    auto end() const { return rules_.end(); }
    size_t size() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    struct Pattern {
        std::string text;
        ProtocolPortTables tables;
    };

    std::vector<InboundRule> rules_;
    ProtocolPortTables any_;
    ProtocolPortTables lan_;
    std::unordered_map<std::string, ProtocolPortTables, TextHash, std::equal_to<>> literal_;
    std::vector<Pattern> patterns_;
    // Literal head of a pattern, or reversed literal tail -> index into patternLists_; a list
    // holds the indices of the patterns found there, lowest first position first. The list at
    // kUnanchored holds the patterns with a wildcard at both ends.
    static constexpr RulePosition kUnanchored = 0;
    PrefixTrie patternHeads_;
    PrefixTrie patternTails_;
    std::vector<std::vector<uint32_t>> patternLists_{1};
};

}  // namespace varnel
