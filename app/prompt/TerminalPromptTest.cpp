#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/prompt/TerminalPrompt.h"

namespace varnel::app {
namespace {

// A pseudo-terminal: the prompt talks to the terminal side, the test types on the other.
class TerminalPromptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&typist_, &terminal_, nullptr, nullptr, nullptr), 0);
        termios settings{};
        ASSERT_EQ(tcgetattr(terminal_, &settings), 0);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // keep the screen to what we wrote
        ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &settings), 0);
    }
    void TearDown() override {
        close(typist_);
        close(terminal_);
    }
    void type(const std::string& keys) {
        ASSERT_EQ(write(typist_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the prompt showed; everything it wrote is already in the terminal's buffer.
    std::string screen() {
        std::string text;
        char buffer[4096];
        while (true) {
            pollRead();
            if (!readable_) {
                return text;
            }
            const ssize_t count = read(typist_, buffer, sizeof buffer);
            if (count <= 0) {
                return text;
            }
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    void pollRead() {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(typist_, &set);
        timeval now{0, 0};
        readable_ = select(typist_ + 1, &set, nullptr, nullptr, &now) == 1;
    }

    TerminalPrompt prompt() {
        return TerminalPrompt(
            terminal_, terminal_, [](const std::string& uid) -> std::optional<std::string> {
                return uid == "1000" ? std::optional<std::string>("alice") : std::nullopt;
            });
    }

    int typist_ = -1;
    int terminal_ = -1;
    bool readable_ = false;
};

const FlowDescriptor kOutboundCurl{"/usr/bin/curl", "1000", std::nullopt, "2",  "1.2.3.4",
                                   "50000",         "443",  "tcp",        false};

TEST_F(TerminalPromptTest, TypedAnswerIsReadAfterTheSummary) {
    type("ap\n");
    TerminalPrompt terminalPrompt = prompt();
    EXPECT_EQ(terminalPrompt.answer(kOutboundCurl), (Answer{true, true}));
    const std::string shown = screen();
    EXPECT_NE(shown.find("  user:            1000 (alice)\r\n"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("Answer [a/b/ap/bp/ah/bh/aph/bph]: ")) << shown;
}

TEST_F(TerminalPromptTest, UnclearAnswerIsAskedAgain) {
    type("maybe\nb\n");
    TerminalPrompt terminalPrompt = prompt();
    EXPECT_EQ(terminalPrompt.answer(kOutboundCurl), (Answer{false, false}));
    EXPECT_TRUE(
        screen().ends_with("Answer [a/b/ap/bp/ah/bh/aph/bph]: Please type a, b, ap or bp, with h "
                           "after it for an hour. Answer [a/b/ap/bp/ah/bh/aph/bph]: "));
}

TEST_F(TerminalPromptTest, EndOfInputGivesNoAnswer) {
    type("maybe\n\x04");  // Ctrl-D at the start of a line
    TerminalPrompt terminalPrompt = prompt();
    EXPECT_EQ(terminalPrompt.answer(kOutboundCurl), std::nullopt);
}

}  // namespace
}  // namespace varnel::app
