#pragma once

#include <memory>

#include "control/ProviderClient.h"

namespace varnel::app {

// The main application's client of the control channel. Defined by the channel's transport;
// ChannelClientUnavailable.cpp stands in until it is wired.
std::unique_ptr<ProviderClient> makeProviderClient();

}  // namespace varnel::app
