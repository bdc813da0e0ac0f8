#pragma once

#include <memory>

#include "control/ProviderClient.h"

namespace varnel::app {

// The main application's client of the control channel: a connection of its own to the
// extension's socket.
std::unique_ptr<ProviderClient> makeProviderClient();

}  // namespace varnel::app
