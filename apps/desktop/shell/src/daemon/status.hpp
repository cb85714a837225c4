// The daemon's status as the program publishes it, the connection every other area reaches the
// daemon through, the daemon's health answer and the outcome of a stop. Plain values with their
// JSON and debug forms; the supervisor decides when they change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "telemetry/telemetry.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::string_view LOG_TARGET = "zelk_desktop_lib::daemon";
inline constexpr std::string_view STATUS_EVENT = "daemon:status";

// The crash-report trail keeps the same four states; one enumeration serves both.
using DaemonState = telemetry::DaemonState;
// "starting", "running", "stopped", "failed".
inline std::string_view state_json_text(DaemonState state) { return telemetry::state_text(state); }
// "Starting", "Running", "Stopped", "Failed".
inline std::string_view state_log_text(DaemonState state) { return telemetry::state_debug_name(state); }

struct DaemonStatus {
  DaemonState state = DaemonState::Starting;
  std::optional<std::string> version;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> pid;
  bool managed = false;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  bool slow = false;

  bool operator==(const DaemonStatus&) const = default;

  // Compact JSON in field order; absent optionals left out, "slow" only when true.
  [[nodiscard]] std::string serialize() const;
  // The same as a loose value (what an event carries).
  [[nodiscard]] common::json::Value to_json() const;
  // What the crash-report trail and the credential epoch rule look at.
  [[nodiscard]] telemetry::StatusFacts facts() const;
};

// Field by field; base URL and token compared as bytes. The token stays in a secret buffer, so
// a copy is a deliberate second secret.
struct DaemonConnection {
  std::string base_url;
  common::SecretString token;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::uint32_t pid = 0;
  bool managed = false;

  DaemonConnection() = default;
  DaemonConnection(DaemonConnection&&) noexcept = default;
  DaemonConnection& operator=(DaemonConnection&&) noexcept = default;
  DaemonConnection(const DaemonConnection& other)
      : base_url(other.base_url),
        token(other.token.copy()),
        generation(other.generation),
        epoch(other.epoch),
        pid(other.pid),
        managed(other.managed) {}
  DaemonConnection& operator=(const DaemonConnection& other) {
    if (this != &other) *this = DaemonConnection(other);
    return *this;
  }
  friend bool operator==(const DaemonConnection& a, const DaemonConnection& b) {
    return a.base_url == b.base_url && a.token.view() == b.token.view() && a.generation == b.generation &&
           a.epoch == b.epoch && a.pid == b.pid && a.managed == b.managed;
  }
};

// The body of GET /v1/health. Written by the daemon, which may add keys.
struct Health {
  bool ok = false;
  std::string version;
  std::uint32_t pid = 0;

  static constexpr std::string_view json_name = "Health";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("ok", &Health::ok), json::field("version", &Health::version),
                      json::field("pid", &Health::pid)};
  }
};

struct StopNotManaged {};
struct StopGraceful {
  std::uint32_t stopping = 0;
};
struct StopKilled {};
using StopOutcome = std::variant<StopNotManaged, StopGraceful, StopKilled>;
// "NotManaged", "Graceful { stopping: N }", "Killed".
std::string debug_text(const StopOutcome& outcome);

}  // namespace zelk::desktop::daemon
