// A pattern and a text (split at the first newline) through the LIKE test. ASCII inputs are
// checked against a table-driven matcher written here; every input must finish in
// O(text x pattern).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "rules/PatternMatching.h"

using namespace varnel;
using fuzzing::require;

namespace {

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// matches[i][j]: text[0, i) matches pattern[0, j).
bool referenceLike(std::string_view text, std::string_view pattern) {
    std::vector<std::vector<bool>> matches(text.size() + 1,
                                           std::vector<bool>(pattern.size() + 1, false));
    matches[0][0] = true;
    for (size_t j = 1; j <= pattern.size(); ++j) {
        matches[0][j] = matches[0][j - 1] && pattern[j - 1] == '*';
    }
    for (size_t i = 1; i <= text.size(); ++i) {
        for (size_t j = 1; j <= pattern.size(); ++j) {
            const char p = pattern[j - 1];
            matches[i][j] = p == '*' ? matches[i][j - 1] || matches[i - 1][j]
                                     : matches[i - 1][j - 1] && (p == '?' || p == text[i - 1]);
        }
    }
    return matches[text.size()][pattern.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view text =
        split == input.npos ? std::string_view() : input.substr(split + 1);
    const bool matched = matchesLikePattern(text, pattern);
    if (isAscii(text) && isAscii(pattern)) {
        require(matched == referenceLike(text, pattern), "LIKE agrees with the reference");
    }
    require(matchesLikePattern(text, "*"), "a lone star matches every text");
    require(matchesLikePattern(pattern, pattern), "a pattern matches its own text");
    return 0;
}
