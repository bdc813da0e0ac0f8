/*
 * Runs a prompt on a terminal. show and withdraw keep a mutex-guarded queue of PromptViews and
 * write the summary of the front one. A reader thread waits on both the input and a stop eventfd
 * and splits the bytes it reads into lines. handleLine parses each line against the front prompt:
 * it either passes the answer to onAnswer after releasing the lock or writes the question again.
 * The destructor signals the eventfd and joins the reader. systemUserName resolves a decimal uid
 * through getpwuid_r.
 */
#include "app/prompt/TerminalPrompt.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "app/files/RuleExpiry.h"
#include "app/prompt/PromptText.h"

namespace varnel::app {

namespace {

// Builds the status block that renderPrompt places under the summary. A waiting line appears only
// when other connections wait. It is followed by either the late notice or the deadline in local
// time, and every line ends in a newline.
std::string statusLines(const PromptView& view) {
    std::string text;
    if (view.moreWaiting > 0) {
        text += "  waiting:         " + printable(waitingText(view)) + "\n";
    }
    // The first branch is wrapped in std::string so that both branches of the conditional have the
    // same type.
    text += view.late ? std::string(
                            "  time is up:      the connection was let through once; your "
                            "answer becomes a rule for the next one\n")
                      : "  answer by:       " + formatLocalClock(view.deadline) +
                            " (then the connection is let through once)\n";
    return text;
}

}  // namespace

TerminalPrompt::TerminalPrompt(int inputFd, int outputFd, UserNameLookup userName,
                               PresenterAnswer onAnswer, std::function<void()> onInputEnded)
    : inputFd_(inputFd),
      outputFd_(outputFd),
      userName_(std::move(userName)),
      onAnswer_(std::move(onAnswer)),
      onInputEnded_(std::move(onInputEnded)) {}

// joinable is true only after a successful start. Writing 1 makes the eventfd readable, so the
// reader returns without calling onInputEnded_, and joining waits for any handleLine still
// running.
TerminalPrompt::~TerminalPrompt() {
    if (reader_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
        reader_.join();
    }
    // stopFd_ stays -1 when start was never called or eventfd failed.
    if (stopFd_ >= 0) {
        close(stopFd_);
    }
}

bool TerminalPrompt::start() {
    // The eventfd must exist before the thread starts because readLines polls it. EFD_CLOEXEC
    // keeps it out of child processes.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        return false;
    }
    // The thread captures this, so the object must stay where it is until the destructor has
    // joined it.
    reader_ = std::thread([this] { readLines(); });
    return true;
}

// An unknown id is appended and drawn only if it is the only entry. A known id is updated in
// place, and the screen is redrawn only when the front prompt actually changed.
void TerminalPrompt::show(const PromptView& view) {
    std::lock_guard lock(mutex_);
    auto shown = std::find_if(queue_.begin(), queue_.end(),
                              [&](const PromptView& other) { return other.id == view.id; });
    if (shown == queue_.end()) {
        queue_.push_back(view);
        if (queue_.size() == 1) {
            showFirst();
        }
        return;
    }
    const PromptView before = *shown;
    *shown = view;
    if (shown != queue_.begin() || before == view) {
        return;
    }
    // This runs only on the switch to late. Example: with queue [1, 2], a late update of 1 writes
    // the notice, the queue becomes [2, 1] and the summary of 2 is drawn. Prompt 1 stays
    // answerable once it is back in front.
    if (view.late && !before.late) {
        // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for
        // "literal" + std::string&&.
        std::string text = "\n";
        text += printable(serviceNameOf(view.flow.path));
        text +=
            ": time is up; the connection was let through once. Your answer still becomes "
            "a rule for the next one.\n";
        writeText(text);
        if (queue_.size() > 1) {
            // The prompts still waiting for an answer go first.
            queue_.push_back(view);
            queue_.pop_front();
        }
    }
    showFirst();
}

// Removing an unknown id does nothing, and removing one that is not on screen is silent. Only the
// front prompt's removal writes a note and draws the next prompt.
void TerminalPrompt::withdraw(uint64_t id, Withdrawal why) {
    std::lock_guard lock(mutex_);
    auto shown = std::find_if(queue_.begin(), queue_.end(),
                              [&](const PromptView& other) { return other.id == id; });
    if (shown == queue_.end()) {
        return;
    }
    const bool first = shown == queue_.begin();
    // The name is taken before erase, because erase invalidates shown.
    const std::string program = printable(serviceNameOf(shown->flow.path));
    queue_.erase(shown);
    if (!first) {
        return;
    }
    writeText(why == Withdrawal::answered ? "\n" + program + ": answered.\n"
                                          : "\n" + program + ": prompt withdrawn.\n");
    showFirst();
}

void TerminalPrompt::showFirst() {
    if (!queue_.empty()) {
        const PromptView& view = queue_.front();
        // userName_ runs here with mutex_ held, so it must not call back into this prompt.
        writeText(renderPrompt(view.flow, userName_(view.flow.uid), statusLines(view)));
    }
}

// The reader waits with no timeout. It ends by returning when the stop fd fires, or by breaking
// out on end of input or an error, and only the break path calls onInputEnded_.
void TerminalPrompt::readLines() {
    std::string line;
    char buffer[256];
    while (true) {
        pollfd fds[2] = {{inputFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The stop fd is checked first, so if both fds are ready the reader stops without reading.
        if (fds[1].revents != 0) {
            return;
        }
        const ssize_t count = read(inputFd_, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A read of 0 is end of input; on a terminal in canonical mode this is Ctrl-D at the start
        // of a line.
        if (count <= 0) {
            break;
        }
        // A partial line is kept across reads until its newline arrives. A '\r' stays in the line
        // for parseAnswer to strip, and an unterminated last line is dropped at end of input.
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                handleLine(line);
                line.clear();
            } else {
                line.push_back(buffer[i]);
            }
        }
    }
    onInputEnded_();
}

// The answer does not remove the prompt: the queue stays as it is until withdraw is called. A line
// typed while nothing is shown is ignored.
void TerminalPrompt::handleLine(const std::string& line) {
    std::optional<std::pair<uint64_t, Answer>> given;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return;
        }
        const PromptView& view = queue_.front();
        if (std::optional<Answer> answer = parseAnswer(line, offersPortChoice(view.flow))) {
            given.emplace(view.id, *answer);
        } else {
            writeText(renderRetry(view.flow));
        }
    }
    // onAnswer_ runs after the lock is released, so it may call show or withdraw without
    // deadlocking on the non-recursive mutex.
    if (given) {
        onAnswer_(given->first, given->second);
    }
}

// Loops because write may accept only part of the text. EINTR is retried, and any other error
// returns false with the rest left unwritten.
bool TerminalPrompt::writeText(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = write(outputFd_, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::optional<std::string> systemUserName(const std::string& uid) {
    uid_t value = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // Rejects an empty string, trailing characters ("1000x" stops at 'x'), a sign, and values too
    // large for uid_t.
    if (error != std::errc() || end != uid.data() + uid.size() || uid.empty()) {
        return std::nullopt;
    }
    // This buffer holds the strings the entry points to. If it is too small, getpwuid_r fails and
    // the result is nullopt; a uid with no entry leaves found null.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(value, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(entry.pw_name);
}

}  // namespace varnel::app
