/*
 * Builds the application's control-channel client by delegating to IPCConnection's client factory.
 */
#include "app/platform/ChannelClient.h"

#include "control/IPCConnection.h"

namespace varnel::app {

std::unique_ptr<ProviderClient> makeProviderClient() { return IPCConnection::makeClient(); }

}  // namespace varnel::app
