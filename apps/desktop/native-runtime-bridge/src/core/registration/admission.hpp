// Admission of the running daemon to its registered home: the payload this process executes is
// verified again, the home's descriptor must still fit it exactly (and not be newer), the home's
// `runtime.lock` is taken and the descriptor read again under it, the home's instance record must
// not name another live daemon of the payload (a removed lock file would otherwise let a second
// daemon serve beside the first), the process's lifecycle marker
// must match the registered lifecycle, and then the lock, payload, descriptor and a snapshot of the
// process become the process lease. Each step names its check step in a refusal. Admission writes
// nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/io_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::registration {

IoResult<void> retain_admitted_daemon(std::string_view payload_root, std::string_view home);

IoResult<RuntimeDescriptor> reread_admitted_descriptor_after_lock(
    const installed_files::VerifiedInstalledPayload& payload, const protected_files::ProtectedHome& home,
    std::span<const std::uint8_t> earlier);

// The arguments after the program path carry at most one "--zelk-internal=" marker, one of the
// known three, selecting the registered lifecycle; no marker fits any lifecycle but persistent.
bool lifecycle_arguments_match(Lifecycle lifecycle, std::span<const std::string> arguments);

// This process's arguments from /proc/self/cmdline, the program path first.
IoResult<std::vector<std::string>> own_arguments();

}  // namespace zelk::bridge::registration
