#include "control/IPCConnection.h"

#include "platform/Log.h"

namespace varnel {

namespace {
constexpr const char* kNotRegistered = "Cannot prompt user because the app isn't registered";
}

IPCConnection& IPCConnection::instance() {
    // Lives as long as the process: flows and connections may reach it until the very end.
    static IPCConnection* endpoint = new IPCConnection(FilterState::shared());
    return *endpoint;
}

IPCConnection::IPCConnection(FilterState& state) : state_(state) {}

// No main application can connect yet: every prompt reports that none is registered.
bool IPCConnection::askUser(const FlowDescriptor&, const PromptReplyHandler&) {
    os_log(kNotRegistered);
    return false;
}

bool IPCConnection::relayOutboundAnswer(const OutboundRule&) {
    os_log(kNotRegistered);
    return false;
}

}  // namespace varnel
