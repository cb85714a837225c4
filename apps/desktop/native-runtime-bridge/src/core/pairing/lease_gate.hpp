// Pairing tied to this process's lease on its runtime home: the gate whose checks run inside the
// one lease frame, and the hooks through which prepare starts pairing and close stops it. The
// module installs the hooks once when it is loaded.
#pragma once

#include <memory>

#include "core/pairing/pairing.hpp"

namespace zelk::bridge::pairing {

std::shared_ptr<LeaseGate> process_lease_gate();

// Makes runtime prepare start pairing (with the process lease gate) and runtime close stop it.
void install_runtime_hooks();

}  // namespace zelk::bridge::pairing
