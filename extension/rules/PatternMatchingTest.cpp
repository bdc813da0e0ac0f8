/*
 * Tests matchesLikePattern on a table of patterns and texts covering '*', '?', exact text,
 * multi-byte UTF-8 characters and characters with no special meaning. It then checks that many
 * stars against a long text finish without backtracking blow-up.
 */
#include "rules/PatternMatching.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

struct LikeCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(PatternMatchingTest, LikeSemantics) {
    const LikeCase cases[] = {
        {"192.168.1.*", "192.168.1.20", true},
        {"192.168.1.*", "192.168.1.", true},
        {"192.168.1.*", "192.168.1.2.3", true},
        {"192.168.1.*", "192.168.10.2", false},
        {"10.0.0.?", "10.0.0.5", true},
        {"10.0.0.?", "10.0.0.15", false},
        {"10.0.0.?", "10.0.0.", false},
        {"*", "anything at all", true},
        {"*", "", true},
        {"fe80::*", "FE80::1", false},
        {"fe80::*", "fe80::1%eth0", true},
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.50", false},
        {"10.0.0.5", "110.0.0.5", false},
        {"", "", true},
        {"", "x", false},
        {"10.*.*.1", "10.1.2.1", true},
        {"10.*.*.1", "10...1", true},
        {"10.*.*.1", "10..1", false},
        {"*.1", "10.0.0.1", true},
        {"a*b*c", "abbbc", true},
        {"a*b*c", "acb", false},
        {"**", "", true},
        {"?", "", false},
        {"?", "é", true},  // one character, two bytes
        {"??", "é", false},
        {"é*", "é1", true},
        {"e*", "é1", false},  // no diacritic folding
        {"%", "%", true},     // no other character has a meaning
        {"%", "x", false},
        {"'a' OR 1", "'a' OR 1", true},
        {"a\\*", "a\\bc", true},  // a backslash is an ordinary character
        {"a\\*", "a*", false},
    };
    // The call passes text first, then pattern, which is the reverse of the table's field order.
    for (const auto& c : cases) {
        EXPECT_EQ(matchesLikePattern(c.text, c.pattern), c.matches)
            << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
    }
}

// With 10000 'a' and seven stars, retrying every star would explode. Only the last star is
// retried, so both calls stay quadratic.
TEST(PatternMatchingTest, ManyStarsAgainstALongTextAnswerWithoutBacktrackingBlowUp) {
    const std::string text(10000, 'a');
    EXPECT_FALSE(matchesLikePattern(text, "*a*a*a*a*a*a*a*b"));
    // Appending "b" lets the last literal match at the very end of the text.
    EXPECT_TRUE(matchesLikePattern(text + "b", "*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace varnel
