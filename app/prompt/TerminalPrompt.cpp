#include "app/prompt/TerminalPrompt.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "app/prompt/PromptText.h"

namespace varnel::app {

TerminalPrompt::TerminalPrompt(int inputFd, int outputFd, UserNameLookup userName)
    : inputFd_(inputFd), outputFd_(outputFd), userName_(std::move(userName)) {}

std::optional<Answer> TerminalPrompt::answer(const FlowDescriptor& flow) {
    if (!writeText(renderPrompt(flow, userName_(flow.uid)))) {
        return std::nullopt;
    }
    while (const std::optional<std::string> line = readLine()) {
        if (std::optional<Answer> answer = parseAnswer(*line, offersPortChoice(flow))) {
            return answer;
        }
        if (!writeText(renderRetry(flow))) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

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

std::optional<std::string> TerminalPrompt::readLine() {
    std::string line;
    char c = 0;
    while (true) {
        const ssize_t count = read(inputFd_, &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

std::optional<std::string> systemUserName(const std::string& uid) {
    uid_t value = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (error != std::errc() || end != uid.data() + uid.size() || uid.empty()) {
        return std::nullopt;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(value, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(entry.pw_name);
}

}  // namespace varnel::app
