/*
 * Renders terminal prompts and parses typed answers. printable escapes control bytes before any
 * flow field is shown. renderPrompt lists the flow and the choices, which depend on direction and,
 * through offersPortChoice, on whether an outbound flow has a remote port. parseAnswer maps a
 * typed word to an Answer and accepts port answers only when told a port was offered.
 */
#include "app/prompt/PromptText.h"

#include <cctype>
#include <cstdio>

namespace varnel::app {

namespace {

// Formats one byte as \x followed by two upper-case hex digits; the buffer holds those four
// characters plus the terminator.
std::string hexEscape(unsigned char byte) {
    char buffer[5];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
    return buffer;
}

std::string question(const FlowDescriptor& flow) {
    return offersPortChoice(flow) ? "Answer [a/b/ap/bp/ah/bh/aph/bph]: " : "Answer [a/b/ah/bh]: ";
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Zero past the end, so a trailing 0xC2 is not paired and is copied as is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // C0 control characters and DEL are escaped, e.g. a newline becomes \x0A, so a field
        // cannot break the layout or start a terminal escape sequence.
        if (byte < 0x20 || byte == 0x7F) {
            out += hexEscape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // 0xC2 followed by 0x80–0x9F is the UTF-8 form of a C1 control character; both bytes
            // are escaped and the second is skipped, e.g. C2 9B becomes \xC2\x9B.
            out += hexEscape(byte) + hexEscape(next);
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

bool offersPortChoice(const FlowDescriptor& flow) {
    return !isInboundFlow(flow) && flow.remotePort.has_value();
}

std::string renderPrompt(const FlowDescriptor& flow, const std::optional<std::string>& userName,
                         const std::string& status) {
    const bool inbound = isInboundFlow(flow);
    const std::string program = printable(flow.path);
    std::string text =
        std::string("\nVarnel: new ") + (inbound ? "inbound" : "outbound") + " connection\n";
    text += "  program:         " + program + "\n";
    text += "  user:            " + printable(flow.uid) +
            (userName ? " (" + printable(*userName) + ")" : "") + "\n";
    text += "  responsible app: " + (flow.rpath ? printable(*flow.rpath) : "-") + "\n";
    text += std::string("  direction:       ") + (inbound ? "inbound" : "outbound") + "\n";
    text += "  remote:          " + printable(flow.remoteAddress) + " port " +
            (flow.remotePort ? printable(*flow.remotePort) : "-") + "\n";
    if (inbound) {
        text += "  local port:      " + (flow.localPort ? printable(*flow.localPort) : "-") + "\n";
    }
    text += "  protocol:        " + (flow.socketProtocol ? printable(*flow.socketProtocol) : "-") +
            "\n";
    text += std::string("  LAN:             ") + (flow.isLAN ? "yes" : "no") + "\n";
    // status is inserted verbatim, without escaping, between the flow details and the choices.
    text += status;
    if (inbound) {
        const std::string port =
            flow.localPort ? " on local port " + printable(*flow.localPort) : "";
        text += "  a   allow incoming connections to this program" + port + "\n";
        text += "  b   block incoming connections to this program" + port + "\n";
    } else {
        text += "  a   allow this program\n";
        text += "  b   block this program\n";
        if (offersPortChoice(flow)) {
            const std::string port =
                printable(*flow.remotePort) +
                (flow.socketProtocol ? "/" + printable(*flow.socketProtocol) : "");
            text += "  ap  allow this program, remote port " + port + " only\n";
            text += "  bp  block this program, remote port " + port + " only\n";
        }
    }
    // The hour note names the four port-narrowed variants only when they were offered.
    text += offersPortChoice(flow)
                ? "  ah, bh, aph, bph: the same for an hour only (the others last until\n"
                  "  you remove the rule)\n"
                : "  ah, bh: the same for an hour only (a and b last until you remove the\n"
                  "  rule)\n";
    return text + question(flow);
}

std::string renderRetry(const FlowDescriptor& flow) {
    return (offersPortChoice(flow) ? "Please type a, b, ap or bp, with h after it for an hour. "
                                   : "Please type a or b, with h after it for an hour. ") +
           question(flow);
}

std::optional<Answer> parseAnswer(std::string_view line, bool portOffered) {
    std::string word;
    for (const char c : line) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const auto first = word.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    // Trims surrounding whitespace after lowercasing; e.g. " AH\r\n" becomes "ah".
    word = word.substr(first, word.find_last_not_of(" \t\r\n") - first + 1);
    // "ah", "aph": the answer for an hour; also "allow for an hour", "allow port for an hour".
    bool forAnHour = false;
    if (word.ends_with(" for an hour")) {
        forAnHour = true;
        word.resize(word.size() - std::string_view(" for an hour").size());
    } else if (word.size() > 1 && word.size() <= 3 && word.ends_with('h')) {
        forAnHour = true;
        word.pop_back();
    }
    if (word == "a" || word == "allow") {
        return Answer{true, false, forAnHour};
    }
    if (word == "b" || word == "block" || word == "deny") {
        return Answer{false, false, forAnHour};
    }
    // Port answers count only when portOffered; otherwise "ap" or "allow port" yields nullopt like
    // any unknown word.
    if (portOffered && (word == "ap" || word == "allow port")) {
        return Answer{true, true, forAnHour};
    }
    if (portOffered && (word == "bp" || word == "block port")) {
        return Answer{false, true, forAnHour};
    }
    return std::nullopt;
}

}  // namespace varnel::app
