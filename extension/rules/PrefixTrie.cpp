/*
 * Builds the compressed trie. Nodes live in one vector addressed by index, with the root at 0, and
 * each node's children are sorted by the first byte of their label, so childOf can binary-search
 * them. insert follows matching edges and splits an edge where the text leaves it or ends inside
 * it. Any unmatched rest becomes a new leaf, and insert returns the value slot of the node where
 * the text ends.
 */
#include "rules/PrefixTrie.h"

#include <algorithm>

namespace varnel {

PrefixTrie::PrefixTrie() { nodes_.emplace_back(); }

uint32_t PrefixTrie::childOf(const Node& node, char first) const {
    auto it = std::lower_bound(node.children.begin(), node.children.end(), first,
                               [](const auto& child, char c) { return child.first < c; });
    // Siblings never share a first byte, so at most one child can continue the text.
    return it != node.children.end() && it->first == first ? it->second : kNoChild;
}

uint32_t PrefixTrie::addNode(std::string label) {
    // push_back may move every node, so callers look nodes up again by index after addNode rather
    // than keeping references.
    nodes_.push_back(Node{.label = std::move(label), .value = kNoRule, .children = {}});
    return static_cast<uint32_t>(nodes_.size() - 1);
}

RulePosition& PrefixTrie::insert(std::string_view text) {
    uint32_t node = 0;
    size_t offset = 0;
    while (offset < text.size()) {
        const std::string_view rest = text.substr(offset);
        const uint32_t child = childOf(nodes_[node], rest.front());
        if (child == kNoChild) {
            const uint32_t leaf = addNode(std::string(rest));
            // Taken after addNode, because the push may have moved the parent's children vector.
            auto& children = nodes_[node].children;
            children.insert(
                std::upper_bound(children.begin(), children.end(), std::pair(rest.front(), leaf)),
                {rest.front(), leaf});
            return nodes_[leaf].value;
        }
        const std::string& label = nodes_[child].label;
        // For example, label "p/bin/tool" against rest "px" gives common 1.
        const size_t common =
            std::mismatch(label.begin(), label.end(), rest.begin(), rest.end()).first -
            label.begin();
        if (common < label.size()) {
            // The text ends or turns off inside the edge: split it where the two part.
            const uint32_t middle = addNode(label.substr(0, common));
            nodes_[child].label.erase(0, common);
            nodes_[middle].children.push_back({nodes_[child].label.front(), child});
            // The new middle starts with the same byte as the old child, so the parent's children
            // stay sorted.
            for (auto& entry : nodes_[node].children) {
                if (entry.second == child) {
                    entry.second = middle;
                }
            }
            node = middle;
        } else {
            node = child;
        }
        offset += common;
    }
    // Reached when the text ends exactly at a node; an empty text returns the root's slot.
    return nodes_[node].value;
}

}  // namespace varnel
