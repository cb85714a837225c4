// The "server" mode of a persistent home: the user's services keep running after logout because
// an administrator enabled systemd linger for the account. This module only reads the linger
// folder and the unit; it never enables linger. Every failure of its own checks becomes a state
// ("conflict" when something that is not ours is in the way, "unavailable" when the state cannot
// be found out), so only the unit folder and the unit text can make it fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/autostart/user_manager.hpp"

namespace zelk::bridge::autostart {

inline constexpr std::string_view kLingerDir = "/var/lib/systemd/linger";
inline constexpr std::string_view kServerAccountUnavailable = "server account unavailable";

enum class ServerMode : std::uint8_t { WindowsService = 0, LinuxLinger = 1, LinuxDedicatedUnit = 2 };
enum class ServerState : std::uint8_t { Ready = 0, NotConfigured = 1, Conflict = 2, Unavailable = 3 };

std::string_view mode_name(ServerMode mode) noexcept;    // "windows-service", "linux-linger", …
std::string_view state_name(ServerState state) noexcept;  // "ready", "not_configured", …

struct ServerStatus {
  ServerMode mode = ServerMode::LinuxLinger;
  ServerState state = ServerState::Unavailable;
  bool operator==(const ServerStatus&) const = default;
};

// The four steps an administrator and the user take to set the mode up, in order.
const std::array<std::string_view, 4>& server_steps() noexcept;

struct ServerInstructions {
  ServerStatus status;
  const std::array<std::string_view, 4>* steps = &server_steps();
};

// What the server mode is about (the same fields as a unit binding, without the unit).
struct ServerBinding {
  std::string install_id;
  std::string home;
  std::string executable;
};

// A linger file is named by the account: 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool account_name_rule_holds(std::string_view name) noexcept;

IoResult<ServerStatus> server_status(const ServerBinding& binding, const UserManager& manager = real_user_manager());
IoResult<ServerInstructions> server_instructions(const ServerBinding& binding,
                                                 const UserManager& manager = real_user_manager());

}  // namespace zelk::bridge::autostart
