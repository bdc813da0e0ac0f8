#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// Lowest list position of the rules stored under one key; kNoRule when there is none.
using RulePosition = uint32_t;
inline constexpr RulePosition kNoRule = UINT32_MAX;

// A compressed trie from texts to one rule position each. It answers "which stored texts are
// prefixes of this text" in one walk along the text, whatever the number of stored texts.
class PrefixTrie {
  public:
    PrefixTrie();

    // The value stored under the text, kNoRule until first set; valid until the next insert.
    RulePosition& insert(std::string_view text);

    // Calls visit(value) for every stored text that is a prefix of the text (the empty text
    // included), shortest first.
    template <class Visit>
    void forEachPrefixOf(std::string_view text, Visit&& visit) const {
        walk(
            text.size(), [&](size_t i) { return text[i]; }, visit);
    }

    // The same for a trie whose texts were inserted reversed: every stored text whose reverse
    // is a suffix of the text, shortest first.
    template <class Visit>
    void forEachReversedSuffixOf(std::string_view text, Visit&& visit) const {
        walk(
            text.size(), [&](size_t i) { return text[text.size() - 1 - i]; }, visit);
    }

  private:
    static constexpr uint32_t kNoChild = UINT32_MAX;

    struct Node {
        std::string label;  // the text of the edge that leads here
        RulePosition value = kNoRule;
        std::vector<std::pair<char, uint32_t>> children;  // sorted by first byte of the label
    };

    // Follows the text, read through byteAt, down from the root while it spells out edges.
    template <class ByteAt, class Visit>
    void walk(size_t size, ByteAt byteAt, Visit& visit) const {
        const Node* node = &nodes_.front();
        size_t offset = 0;
        while (true) {
            if (node->value != kNoRule) {
                visit(node->value);
            }
            if (offset == size) {
                return;
            }
            const uint32_t next = childOf(*node, byteAt(offset));
            if (next == kNoChild) {
                return;
            }
            node = &nodes_[next];
            const std::string& label = node->label;
            if (size - offset < label.size()) {
                return;
            }
            for (size_t k = 1; k < label.size(); ++k) {  // the first byte chose the child
                if (label[k] != byteAt(offset + k)) {
                    return;
                }
            }
            offset += label.size();
        }
    }

    uint32_t childOf(const Node& node, char first) const;
    uint32_t addNode(std::string label);

    std::vector<Node> nodes_;  // nodes_[0] is the root, the empty text
};

}  // namespace varnel
