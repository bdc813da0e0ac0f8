#include "rules/PatternMatching.h"

#include <vector>

namespace varnel {

namespace {

// Splits UTF-8 into characters, so that '?' stands for one character, not one byte. A byte that
// does not start a well-formed sequence is a character of its own.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
        if (i + length > text.size()) {
            length = 1;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        result.push_back(text.substr(i, length));
        i += length;
    }
    return result;
}

}  // namespace

bool matchesLikePattern(std::string_view textBytes, std::string_view patternBytes) {
    const auto text = characters(textBytes);
    const auto pattern = characters(patternBytes);
    size_t t = 0;
    size_t p = 0;
    // Where the last star stood and the text position it was tried against; on a mismatch the
    // star absorbs one more character. Only the last star ever needs retrying, which keeps the
    // walk quadratic at worst.
    size_t starP = pattern.size();
    size_t starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == "*") {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == "?" || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != pattern.size()) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == "*") {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace varnel
