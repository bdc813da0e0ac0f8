#pragma once

#include <string_view>

namespace varnel {

// The LIKE test: true when the whole text matches the whole pattern, where '*' matches any run
// of characters (the empty run too) and '?' exactly one character. Every other character,
// backslash included, matches only itself; the comparison is case- and diacritic-sensitive.
// Runs in O(text x pattern) time at worst, never exponential.
bool matchesLikePattern(std::string_view text, std::string_view pattern);

}  // namespace varnel
