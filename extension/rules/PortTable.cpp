/*
 * PortTable collects port ranges with rule positions. finish() then cuts the port line at each
 * range's lower bound and one past its upper bound, giving segments that each hold the position of
 * the first range covering them, and lowest() finds a port's segment by binary search.
 * ProtocolPortTables routes an inbound rule's ranges into one table for rules without a protocol
 * list, or into one table per listed protocol; a lookup takes the lower answer of the two. add
 * calls must come before finish.
 */
#include "rules/PortTable.h"

#include <algorithm>
#include <numeric>

namespace varnel {

void PortTable::add(const PortRange& range, RulePosition position) {
    pending_.push_back({range, position});
}

void PortTable::finish() {
    starts_.clear();
    for (const Pending& entry : pending_) {
        starts_.push_back(entry.range.lower);
        // Using upper + 1 as a boundary makes segments half-open. For example, [1,3] at 0 and
        // [2,5] at 1 give starts 1, 2, 4, 6.
        starts_.push_back(entry.range.upper + 1);
    }
    std::sort(starts_.begin(), starts_.end());
    starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
    // The last start only closes the segment before it, so n starts make n - 1 segments. In the
    // example, the segments are [1,2), [2,4) and [4,6).
    const size_t segments = starts_.empty() ? 0 : starts_.size() - 1;
    lowest_.assign(segments, kNoRule);
    // Ranges come in rising position order, so the first range to reach a segment gives its
    // value. nextOpen skips segments already given one, so each is written once.
    std::vector<size_t> nextOpen(segments + 1);
    // nextOpen[k] == k means segment k has no value yet. The extra entry at index segments is a
    // sentinel that is never written, so open never runs past the end.
    std::iota(nextOpen.begin(), nextOpen.end(), 0);
    const auto open = [&](size_t k) {
        while (nextOpen[k] != k) {
            // Halving the path keeps later jumps over written segments short.
            nextOpen[k] = nextOpen[nextOpen[k]];
            k = nextOpen[k];
        }
        return k;
    };
    const auto segmentOf = [&](int64_t port) {
        return static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), port) -
                                   starts_.begin());
    };
    for (const Pending& entry : pending_) {
        // The segment that starts at upper + 1 is the first one outside the range, so the loop
        // stops before it.
        const size_t last = segmentOf(entry.range.upper + 1);
        for (size_t k = open(segmentOf(entry.range.lower)); k < last; k = open(k)) {
            lowest_[k] = entry.position;
            // Pointing k at k + 1 marks it written; later ranges jump past it. In the example,
            // [2,5] finds [2,4) already taken by position 0 and writes only [4,6).
            nextOpen[k] = k + 1;
        }
    }
    // The ranges are no longer needed once the segments hold the answer.
    pending_.clear();
    pending_.shrink_to_fit();
}

RulePosition PortTable::lowest(int64_t port) const {
    // upper_bound gives the first start above the port. A port below every start, or at or past
    // the last boundary, lies outside every range.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), port);
    if (it == starts_.begin() || it == starts_.end()) {
        return kNoRule;
    }
    // In the example, port 3 finds start 4 at index 2, so it falls in segment 1 and gets position
    // 0. Gap segments inside no range keep kNoRule.
    return lowest_[static_cast<size_t>(it - starts_.begin()) - 1];
}

void ProtocolPortTables::add(const InboundRule& rule, RulePosition position) {
    // A rule with no ranges, or an empty protocol list, covers no flow, so it adds nothing and
    // leaves lowestAdded_ alone.
    if (rule.localPorts.empty() || (rule.socketProtocols && rule.socketProtocols->empty())) {
        return;
    }
    const auto addTo = [&](PortTable& table) {
        for (const PortRange& range : rule.localPorts) {
            table.add(range, position);
        }
    };
    if (!rule.socketProtocols) {
        addTo(anyProtocol_);
    } else {
        // A protocol listed twice adds its ranges twice, which changes no lookup.
        for (const std::string& protocol : *rule.socketProtocols) {
            addTo(byProtocol_[protocol]);
        }
    }
    // Only rules that added ranges count, so lowestAdded_ bounds what any lookup can return.
    lowestAdded_ = std::min(lowestAdded_, position);
}

void ProtocolPortTables::finish() {
    anyProtocol_.finish();
    for (auto& [protocol, table] : byProtocol_) {
        table.finish();
    }
}

// Rules without a protocol list cover every protocol. The named table is added in only when some
// rule listed this protocol.
RulePosition ProtocolPortTables::lowest(std::string_view protocol, int64_t port) const {
    RulePosition first = anyProtocol_.lowest(port);
    if (auto it = byProtocol_.find(protocol); it != byProtocol_.end()) {
        first = std::min(first, it->second.lowest(port));
    }
    return first;
}

}  // namespace varnel
