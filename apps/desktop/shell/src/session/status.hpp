// The records the session store publishes: the Events principal (the identity the daemon's event
// stream must show) and the account status of the web UI (`AccountStatus`, the payload of
// `account:changed`) with its compact writer and the comparison key that decides whether a
// publication is announced. Plain values; computing them is the session store's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session/session_file.hpp"
#include "sync_vault/vault.hpp"

namespace zelk::desktop::session {

using sync_vault::VaultState;
using sync_vault::kVaultNotLoaded;

struct PrincipalKnown {
  std::string user_id;
  std::string workspace_id;
  std::string device_id;
  std::string device_sign_pub;
  bool operator==(const PrincipalKnown&) const = default;
};
struct PrincipalSignedOut {
  bool operator==(const PrincipalSignedOut&) const = default;
};
struct PrincipalUnavailable {
  enum class Reason { pending, unknown };
  Reason reason = Reason::unknown;
  bool operator==(const PrincipalUnavailable&) const = default;
};
// Known, confirmed signed out, unavailable (pending or unknown), in the daemon's order.
using EventsPrincipal = std::variant<PrincipalKnown, PrincipalSignedOut, PrincipalUnavailable>;

inline bool is_unavailable(const EventsPrincipal& p) { return std::holds_alternative<PrincipalUnavailable>(p); }

enum class HandoverBlocker { key_conflict, daemon_update_required };
std::string_view blocker_text(HandoverBlocker blocker) noexcept;

enum class DaemonSessionState { none, pending, handed_over, rejected };
std::string_view daemon_session_text(DaemonSessionState state) noexcept;

// How far the loaded session was handed to the daemon.
struct DaemonHandoverStatus {
  DaemonSessionState session = DaemonSessionState::none;
  std::optional<bool> device_id_match;
  std::optional<std::string> daemon_device_id;
  bool grant_ready = false;
  bool sync_ready = false;
  std::optional<std::uint64_t> generation;
  bool operator==(const DaemonHandoverStatus&) const = default;
};

struct AccountStatus {
  std::string state = "signed_out";  // "signed_out", "active", "suspended" or "locked"
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  std::optional<WorkspaceRef> workspace;
  std::optional<std::string> email;
  std::optional<std::string> session_kind;  // "browser" or "password"
  bool online = false;
  std::optional<std::string> last_refresh_at;
  std::optional<std::string> last_error;
  bool removed = false;
  bool device_removed = false;
  bool checked = true;
  std::optional<std::string> reason;
  VaultState sync_vault;
  DaemonHandoverStatus daemon;
  std::optional<HandoverBlocker> handover_blocker;
  std::string cloud_url;

  // The compact JSON object, every member present but `sync_vault.reason` when none.
  [[nodiscard]] std::string serialize() const;
  // The compact JSON array of state, workspace, email, daemon, reason, sync_vault, last_error,
  // removed, device_removed, session_kind and checked: what a change must touch to be announced.
  [[nodiscard]] std::string comparison_key() const;
};

}  // namespace zelk::desktop::session
