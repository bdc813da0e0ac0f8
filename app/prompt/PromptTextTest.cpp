/*
 * Pins the exact text that renderPrompt builds for an outbound and an inbound flow, and checks
 * that port choices appear only when offersPortChoice holds. It checks that control characters
 * from the channel reach the screen escaped, and runs a table of typed lines against parseAnswer.
 * Expected strings are compared whole, so any change to a label, the column width or the wording
 * of a choice must be copied here.
 */
#include <gtest/gtest.h>

#include "app/prompt/PromptText.h"

namespace varnel::app {
namespace {

TEST(PromptTextTest, OutboundFlowShowsEveryFieldAndThePortChoices) {
    // The fields are, in order: program path, uid, responsible app, direction, remote address,
    // local port, remote port, protocol and LAN. Direction "2" renders as outbound here, and "1"
    // renders as inbound in the next test.
    const FlowDescriptor flow{
        "/usr/bin/curl", "1000", "/usr/lib/firefox/firefox", "2", "93.184.216.34", "50000", "443",
        "tcp",           false};
    // A known user name follows the uid in parentheses. The port choices name the remote port
    // together with the protocol, as in "443/tcp".
    EXPECT_EQ(renderPrompt(flow, "alice"),
              "\nVarnel: new outbound connection\n"
              "  program:         /usr/bin/curl\n"
              "  user:            1000 (alice)\n"
              "  responsible app: /usr/lib/firefox/firefox\n"
              "  direction:       outbound\n"
              "  remote:          93.184.216.34 port 443\n"
              "  protocol:        tcp\n"
              "  LAN:             no\n"
              "  a   allow this program\n"
              "  b   block this program\n"
              "  ap  allow this program, remote port 443/tcp only\n"
              "  bp  block this program, remote port 443/tcp only\n"
              "  ah, bh, aph, bph: the same for an hour only (the others last until\n"
              "  you remove the rule)\n"
              "Answer [a/b/ap/bp/ah/bh/aph/bph]: ");
}

// An inbound flow gets an extra "local port" line. Its two choices name the local port instead of
// offering ap/bp, and the hour line and the bracketed answer list shrink to match.
TEST(PromptTextTest, InboundFlowShowsTheLocalPortAndTwoChoices) {
    const FlowDescriptor flow{"/usr/sbin/sshd", "0",   std::nullopt, "1", "192.168.1.20", "22",
                              "51000",          "tcp", true};
    // With no user name the uid is shown bare, and a missing responsible app is shown as "-".
    EXPECT_EQ(renderPrompt(flow, std::nullopt),
              "\nVarnel: new inbound connection\n"
              "  program:         /usr/sbin/sshd\n"
              "  user:            0\n"
              "  responsible app: -\n"
              "  direction:       inbound\n"
              "  remote:          192.168.1.20 port 51000\n"
              "  local port:      22\n"
              "  protocol:        tcp\n"
              "  LAN:             yes\n"
              "  a   allow incoming connections to this program on local port 22\n"
              "  b   block incoming connections to this program on local port 22\n"
              "  ah, bh: the same for an hour only (a and b last until you remove the\n"
              "  rule)\n"
              "Answer [a/b/ah/bh]: ");
}

// An outbound flow with no remote port cannot be narrowed, so the missing port and protocol render
// as "-" and only a/b and their hour forms are offered.
TEST(PromptTextTest, OutboundFlowWithoutPortOffersNoPortChoice) {
    const FlowDescriptor flow{"/usr/bin/ping", "1000",       std::nullopt, "2", "fe80::1%eth0",
                              std::nullopt,    std::nullopt, std::nullopt, true};
    const std::string text = renderPrompt(flow, "alice");
    EXPECT_NE(text.find("  remote:          fe80::1%eth0 port -\n  protocol:        -\n"),
              std::string::npos)
        << text;
    // The trailing blank matches the "ap" choice line as it is laid out in the first test, without
    // also matching "aph" in the hour line.
    EXPECT_EQ(text.find("ap "), std::string::npos) << text;
    EXPECT_TRUE(
        text.ends_with("  b   block this program\n"
                       "  ah, bh: the same for an hour only (a and b last until you "
                       "remove the\n  rule)\nAnswer [a/b/ah/bh]: "))
        << text;
}

// C0 bytes, DEL, and the two-byte UTF-8 form of a C1 character are written as \xNN in upper-case
// hex. Ordinary UTF-8, such as an accented letter or a no-break space, passes unchanged.
TEST(PromptTextTest, ControlCharactersFromTheChannelAreShownEscaped) {
    EXPECT_EQ(printable("/tmp/\x1b]0;owned\x07x"), "/tmp/\\x1B]0;owned\\x07x");
    EXPECT_EQ(printable("a\nb\x7f"), "a\\x0Ab\\x7F");
    EXPECT_EQ(printable("c1\xc2\x9b"
                        "1m"),
              "c1\\xC2\\x9B1m");
    EXPECT_EQ(printable("caf\xc3\xa9 \xc2\xa0ok"), "caf\xc3\xa9 \xc2\xa0ok");
    const FlowDescriptor flow{"/tmp/\x1b[2Jevil", "1000", std::nullopt, "2", "10.0.0.1",
                              std::nullopt,       "80",   "tcp",        true};
    // The escape in the program path must not survive anywhere in the summary, so renderPrompt
    // must pass channel text through printable.
    EXPECT_EQ(renderPrompt(flow, std::nullopt).find('\x1b'), std::string::npos);
}

// Answer is written as {allow, port only, for an hour}; the third field is given only for the hour
// forms. Port answers parse only when the port is offered, and so do their hour forms. A bare or
// doubled h, an empty line, another word, or two answers on one line are all rejected.
TEST(PromptTextTest, TypedAnswersAreUnderstood) {
    const struct {
        const char* line;
        bool portOffered;
        std::optional<Answer> answer;
    } kCases[] = {
        {"a", false, Answer{true, false}},
        {"  Allow \r", false, Answer{true, false}},
        {"b", false, Answer{false, false}},
        {"DENY", false, Answer{false, false}},
        {"block", true, Answer{false, false}},
        {"ap", true, Answer{true, true}},
        {"allow port", true, Answer{true, true}},
        {"BP", true, Answer{false, true}},
        {"ah", false, Answer{true, false, true}},
        {"Bh ", false, Answer{false, false, true}},
        {"aph", true, Answer{true, true, true}},
        {"bph", true, Answer{false, true, true}},
        {"allow for an hour", false, Answer{true, false, true}},
        {"deny for an hour", false, Answer{false, false, true}},
        {"block port for an hour", true, Answer{false, true, true}},
        {"aph", false, std::nullopt},
        {"h", true, std::nullopt},
        {"ahh", true, std::nullopt},
        {"for an hour", true, std::nullopt},
        {"ap", false, std::nullopt},
        {"", true, std::nullopt},
        {"yes", true, std::nullopt},
        {"a b", true, std::nullopt},
    };
    for (const auto& testCase : kCases) {
        // The line is quoted in the failure message so that leading and trailing blanks can be
        // seen.
        EXPECT_EQ(parseAnswer(testCase.line, testCase.portOffered), testCase.answer)
            << "'" << testCase.line << "'";
    }
}

}  // namespace
}  // namespace varnel::app
