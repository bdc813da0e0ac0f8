#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rules/PrefixTrie.h"
#include "rules/RuleTypes.h"

namespace varnel {

// The lowest rule position whose local port ranges cover a port. Ranges are added in rising
// position order; finish() turns them into sorted segments, each holding the lowest position
// that covers it, so a lookup is one binary search.
class PortTable {
  public:
    void add(const PortRange& range, RulePosition position);
    void finish();
    RulePosition lowest(int64_t port) const;

  private:
    struct Pending {
        PortRange range;
        RulePosition position;
    };
    std::vector<Pending> pending_;
    std::vector<int64_t> starts_;  // segment k covers [starts_[k], starts_[k + 1])
    std::vector<RulePosition> lowest_;
};

// Port tables of the inbound rules that share one remote-address condition: one for rules
// without "socketProtocols" and one per protocol name that rules list.
class ProtocolPortTables {
  public:
    // Adds the rule's ranges under each protocol it lists, or under every protocol when it
    // lists none; a rule with no ranges or an empty protocol list adds nothing.
    void add(const InboundRule& rule, RulePosition position);
    void finish();
    // The lowest position of a rule that covers the port and names the protocol (or none).
    RulePosition lowest(std::string_view protocol, int64_t port) const;
    // The lowest position added at all: no lookup can give a lower one.
    RulePosition lowestAdded() const { return lowestAdded_; }

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    PortTable anyProtocol_;
    std::unordered_map<std::string, PortTable, TextHash, std::equal_to<>> byProtocol_;
    RulePosition lowestAdded_ = kNoRule;
};

}  // namespace varnel
