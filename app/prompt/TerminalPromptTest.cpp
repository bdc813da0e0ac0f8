/*
 * Drives TerminalPrompt through a pseudo-terminal: the prompt reads and writes the terminal side
 * while the test types on the other side. Answers and the end of input arrive on the prompt's
 * reader thread. They are collected under a mutex and signalled through a condition variable, so
 * tests wait for them with a timeout. The terminal's output processing turns each "\n" into
 * "\r\n", and expectations on the screen match that.
 */
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
        // Canonical line mode stays on, so the prompt receives whole lines and Ctrl-D at the start
        // of a line reads as end of input.
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // keep the screen to what we wrote
        ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &settings), 0);
    }
    void TearDown() override {
        // The prompt is a local in each test body and is destroyed, joining its reader, before
        // these descriptors are closed.
        close(typist_);
        close(terminal_);
    }
    void type(const std::string& keys) {
        // Anything typed goes through the terminal's line discipline before the prompt's reader
        // sees it.
        ASSERT_EQ(write(typist_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the prompt showed; everything it wrote is already in the terminal's buffer.
    std::string screen() {
        // Drains everything readable without blocking. It relies on the prompt having finished
        // writing, which show and withdraw do before they return, and which is true for the
        // reader's writes once answers() has seen the answer.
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
        // A zero timeout makes select a non-blocking check, so screen() stops as soon as the
        // buffer is empty.
        readable_ = select(typist_ + 1, &set, nullptr, nullptr, &now) == 1;
    }

    // A prompt on the terminal, reading from now on; answers and the end of input are kept.
    std::unique_ptr<TerminalPrompt> prompt() {
        // Input and output share the terminal fd. The name lookup knows only uid "1000", so other
        // uids render bare.
        auto terminalPrompt = std::make_unique<TerminalPrompt>(
            terminal_, terminal_,
            [](const std::string& uid) -> std::optional<std::string> {
                return uid == "1000" ? std::optional<std::string>("alice") : std::nullopt;
            },
            [this](uint64_t id, const Answer& answer) {
                std::lock_guard lock(mutex_);
                answers_.emplace_back(id, answer);
                changed_.notify_all();
            },
            [this] {
                std::lock_guard lock(mutex_);
                inputEnded_ = true;
                changed_.notify_all();
            });
        EXPECT_TRUE(terminalPrompt->start());
        return terminalPrompt;
    }
    // Waits (at most 10 s) for `count` answers, or the end of input; returns the answers.
    std::vector<std::pair<uint64_t, Answer>> answers(size_t count) {
        // Returns a copy of everything collected so far. On timeout, or when input ends first,
        // this can be fewer than count answers, and the test's comparison then fails.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return answers_.size() >= count || inputEnded_; });
        return answers_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<uint64_t, Answer>> answers_;  // guarded by mutex_
    bool inputEnded_ = false;                           // guarded by mutex_
    int typist_ = -1;
    int terminal_ = -1;
    bool readable_ = false;
};

// It has a remote port, so the port choices are offered and "ap" is accepted.
const FlowDescriptor kOutboundCurl{"/usr/bin/curl", "1000", std::nullopt, "2",  "1.2.3.4",
                                   "50000",         "443",  "tcp",        false};

PromptView viewOf(uint64_t id, const FlowDescriptor& flow) {
    // The deadline lies two minutes ahead, so the "answer by" line is shown and the view is not
    // late.
    return PromptView{id, flow, 0, WallClock::now() + std::chrono::minutes(2), false};
}

TEST_F(TerminalPromptTest, TypedAnswerIsReadAfterTheSummary) {
    auto terminalPrompt = prompt();
    terminalPrompt->show(viewOf(4, kOutboundCurl));
    type("ap\n");
    // Waiting for the answer first means the summary and everything after it are already in the
    // buffer that screen() reads.
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint64_t, Answer>>{{4, Answer{true, true}}}));
    const std::string shown = screen();
    EXPECT_NE(shown.find("  user:            1000 (alice)\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  answer by:       "), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("Answer [a/b/ap/bp/ah/bh/aph/bph]: ")) << shown;
}

TEST_F(TerminalPromptTest, UnclearAnswerIsAskedAgain) {
    auto terminalPrompt = prompt();
    terminalPrompt->show(viewOf(1, kOutboundCurl));
    type("maybe\nb\n");
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint64_t, Answer>>{{1, Answer{false, false}}}));
    // Typed text is not echoed, so the retry text follows the first question directly, and a
    // second full question comes after it.
    EXPECT_TRUE(
        screen().ends_with("Answer [a/b/ap/bp/ah/bh/aph/bph]: Please type a, b, ap or bp, with h "
                           "after it for an hour. Answer [a/b/ap/bp/ah/bh/aph/bph]: "));
}

TEST_F(TerminalPromptTest, EndOfInputGivesNoAnswerAndIsReported) {
    auto terminalPrompt = prompt();
    terminalPrompt->show(viewOf(1, kOutboundCurl));
    // Once input ends, answers(1) returns early and empty, and the prompt's destructor still joins
    // the reader, which has already stopped.
    type("maybe\n\x04");  // Ctrl-D at the start of a line
    EXPECT_TRUE(answers(1).empty());
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(inputEnded_);
}

TEST_F(TerminalPromptTest, APromptWhoseTimeIsUpGivesItsTurnToTheNextAndStaysAnswerable) {
    const FlowDescriptor wget{"/usr/bin/wget", "1000", std::nullopt, "2",  "5.6.7.8",
                              "50001",         "80",   "tcp",        false};
    auto terminalPrompt = prompt();
    terminalPrompt->show(viewOf(1, kOutboundCurl));
    // The second prompt is queued behind the first and not drawn.
    terminalPrompt->show(viewOf(2, wget));
    std::string shown = screen();
    EXPECT_NE(shown.find("/usr/bin/curl"), std::string::npos);
    EXPECT_EQ(shown.find("/usr/bin/wget"), std::string::npos) << "one prompt at a time";

    PromptView late = viewOf(1, kOutboundCurl);
    late.late = true;
    late.moreWaiting = 2;
    // Marking the front prompt late writes the notice, moves curl behind wget and draws wget. The
    // notice names the program by its short name, not by its path.
    terminalPrompt->show(late);
    shown = screen();
    EXPECT_NE(shown.find("curl: time is up; the connection was let through once."),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("program:         /usr/bin/wget"), std::string::npos) << shown;
    // "b" answers wget, which is now at the front.
    type("b\n");
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint64_t, Answer>>{{2, Answer{false, false}}}));

    // Withdrawing the front prompt draws curl again, this time with its waiting line and its late
    // status.
    terminalPrompt->withdraw(2, Withdrawal::answered);
    shown = screen();
    EXPECT_NE(shown.find("wget: answered."), std::string::npos) << shown;
    EXPECT_NE(shown.find("waiting:         curl: 2 more connections waiting"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("time is up:      the connection was let through once"), std::string::npos)
        << shown;
    type("a\n");
    // Prompt 1 is still answerable after its time is up.
    EXPECT_EQ(answers(2).back(), (std::pair<uint64_t, Answer>{1, Answer{true, false}}));
}

}  // namespace
}  // namespace varnel::app
