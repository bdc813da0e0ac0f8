#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/prompt/PromptAnswer.h"
#include "core/FlowDescriptor.h"

namespace varnel::app {

// Texts from the channel shown on a terminal: control characters (C0, DEL, C1) become \xNN so
// that a crafted program path cannot drive the terminal.
std::string printable(std::string_view text);

// Whether the terminal offers to narrow the answer to the port: outbound flows with a remote port.
bool offersPortChoice(const FlowDescriptor& flow);

// The summary of one flow and the choices, ending with the question line. userName is the
// name of the flow's uid, when known; `status` (lines ending in a newline) follows the summary.
std::string renderPrompt(const FlowDescriptor& flow, const std::optional<std::string>& userName,
                         const std::string& status = "");

// The question asked again after an answer that was not understood.
std::string renderRetry(const FlowDescriptor& flow);

// One typed line: "a"/"allow", "b"/"block"/"deny", and when the port is offered
// "ap"/"allow port", "bp"/"block port"; case and surrounding blanks do not matter.
std::optional<Answer> parseAnswer(std::string_view line, bool portOffered);

}  // namespace varnel::app
