#include "rules/PatternMatching.h"

namespace varnel {

namespace {

// The length of the UTF-8 character at i, so that '?' stands for one character, not one byte.
// A byte that does not start a well-formed sequence is a character of its own.
size_t characterLength(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        return 1;
    }
    const size_t length = (lead >> 5) == 0x6    ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 1;
    if (i + length > text.size()) {
        return 1;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

}  // namespace

bool matchesLikePattern(std::string_view text, std::string_view pattern) {
    // Positions are byte offsets at character starts; nothing is allocated.
    size_t t = 0;
    size_t p = 0;
    // Where the last star stood and the text position it was tried against; on a mismatch the
    // star absorbs one more character. Only the last star ever needs retrying, which keeps the
    // walk quadratic at worst.
    size_t starP = pattern.size();
    size_t starT = 0;
    while (t < text.size()) {
        const size_t textLength = characterLength(text, t);
        const size_t patternLength = p < pattern.size() ? characterLength(pattern, p) : 0;
        if (patternLength == 1 && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (patternLength != 0 &&
                   ((patternLength == 1 && pattern[p] == '?') ||
                    pattern.substr(p, patternLength) == text.substr(t, textLength))) {
            p += patternLength;
            t += textLength;
        } else if (starP != pattern.size()) {
            p = starP + 1;
            starT += characterLength(text, starT);
            t = starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace varnel
