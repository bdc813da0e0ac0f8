#pragma once

#include <chrono>
#include <string>

namespace varnel::app {

// How long the extension waits for an answer to a prompt: `VarnelPromptTimeout` (seconds) in
// the Info.plist of its bundle, else the extension's default of 120 s.
std::chrono::seconds promptTimeLimit(const std::string& extensionBundle);

}  // namespace varnel::app
