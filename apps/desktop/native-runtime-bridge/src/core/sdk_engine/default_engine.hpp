// The default engine of a runtime: reads the daemon's "GET /v1/browsers" reply body, refuses any
// reply that is malformed, out of bounds or ambiguous, ties the one default engine to the only
// folder where it may live (<runtime home>/browsers/<version>) and proves it on disk. The daemon
// is an outside program: nothing in its reply is trusted before these checks. Keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/sdk_engine/installed_engine.hpp"

namespace zelk::bridge::sdk_engine {

inline constexpr std::size_t kMaxBrowsersReplyBytes = 65536;
inline constexpr std::size_t kMaxInstalledAtBytes = 64;
inline constexpr std::string_view kLinuxTarget = "linux-x64";
inline constexpr std::string_view kWindowsTarget = "windows-x64";

// The checks one listed engine must pass whether or not it is the default.
bool valid_listed_engine(const BrowserWire& item);

// The default engine of the reply, checked but not yet proven on disk; every item is checked in
// reply order up to the first failure or the second default.
EngineResult<BrowserWire> choose_default_engine(std::span<const std::uint8_t> body,
                                                std::optional<std::string_view> requested_release,
                                                const StopCheck& stop);

// `choose_default_engine`, then the default tied to <runtime home>/browsers/<version> for the
// runtime's target and proven with `verify_engine`.
EngineResult<VerifiedEngine> verify_default_engine(std::span<const std::uint8_t> body, std::string_view runtime_home,
                                                   std::string_view runtime_target,
                                                   std::optional<std::string_view> requested_release,
                                                   const StopCheck& stop, HashWorkers workers = {});

}  // namespace zelk::bridge::sdk_engine
