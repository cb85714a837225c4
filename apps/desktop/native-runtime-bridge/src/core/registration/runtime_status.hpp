// The status of a registered home's daemon and its stop, asked from another process than the
// daemon (which could not answer its own handshake): stopped when nobody holds the home's lock,
// not ready when a daemon holds it but has published no instance record, running only once the
// verified client has attested the published daemon. Stop asks an attested daemon to shut down and
// waits for its process to end; it never kills anything. Nothing is stored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::registration {

inline constexpr std::chrono::seconds kConnectBound{3};
inline constexpr std::chrono::seconds kStopWait{12};
inline constexpr std::chrono::milliseconds kStopPoll{20};

struct RuntimeStatus {
  enum class State { stopped, not_ready, running };
  State state = State::stopped;
  std::string canonical_home;
  std::string install_id;
  Lifecycle lifecycle = Lifecycle::desktop;
  std::optional<std::string> endpoint;    // "http://" + the instance's socket address, when running
  std::optional<std::string> generation;  // the attested instance's, when running
};

// Compact JSON with sorted keys; only "state" for not_ready.
std::string status_json(const RuntimeStatus& status);

IoResult<RuntimeStatus> runtime_status(std::string_view home);
IoResult<void> runtime_stop(std::string_view home, std::chrono::milliseconds wait = kStopWait);

}  // namespace zelk::bridge::registration
