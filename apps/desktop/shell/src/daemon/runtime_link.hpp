// The supervisor's way to a daemon it did not start: the verified runtime connection of the data
// folder's running instance, opened through the bridge core's verified client (discovery from the
// home's records, proof of the process, its payload and its listener, an attested connection and
// the nonce handshake) and re-proven on every check. Blocking; run on a worker.
#pragma once

#include <memory>

#include "daemon/supervisor.hpp"

namespace zelk::desktop::daemon {

std::shared_ptr<RuntimeConnector> verified_runtime_connector();

}  // namespace zelk::desktop::daemon
