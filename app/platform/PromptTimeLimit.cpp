/*
 * Reads the prompt timeout from the extension bundle's Info.plist; a missing, zero or negative
 * value falls back to IPCConnection's default.
 */
#include "app/platform/PromptTimeLimit.h"

#include "control/IPCConnection.h"
#include "platform/bundle/Bundle.h"

namespace varnel::app {

std::chrono::seconds promptTimeLimit(const std::string& extensionBundle) {
    const auto seconds =
        Bundle::atPath(extensionBundle).infoDictionary().integerAt({"VarnelPromptTimeout"});
    return seconds && *seconds > 0 ? std::chrono::seconds(*seconds)
                                   : IPCConnection::kDefaultPromptTimeout;
}

}  // namespace varnel::app
