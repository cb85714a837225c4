// The daemon's own account session as its route GET /v1/licence reports it (`DaemonSessionStatus`)
// and the comparison of that session with the shell's identity (`compare_daemon_identity`). The
// reply is read leniently, since the daemon is another program that may add members: unknown keys
// are ignored, a member of the wrong JSON type counts as absent and a repeated key keeps its last
// value. Plain functions without locks or state; the hand-over decides what to do with the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::desktop::session {

struct DaemonSessionStatus {
  std::string state;  // "active", "signed_out", or whatever else the daemon says (not active)
  std::optional<bool> online;
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  std::optional<std::string> workspace_id;
  std::optional<std::string> account_id;
  bool has_registered_kx_marker = false;
  std::optional<std::uint64_t> logout_seq;

  // One complete JSON object with a string "state"; none for anything else.
  static std::optional<DaemonSessionStatus> from_json(std::span<const std::uint8_t> body);
  static std::optional<DaemonSessionStatus> from_json(std::string_view body);

  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct Unauthorized {
    std::string code;
    bool operator==(const Unauthorized&) const = default;
  };
  struct OtherStatus {
    std::uint16_t status = 0;
    bool operator==(const OtherStatus&) const = default;
  };
  using Reading = std::variant<DaemonSessionStatus, Invalid, Unauthorized, OtherStatus>;

  // 200 with a valid body: the status; 200 otherwise: invalid; 401: unauthorized with the body's
  // "error" string (else "unauthorized"); any other status: that status.
  static Reading from_response(std::uint16_t status, std::string_view body);

  bool operator==(const DaemonSessionStatus&) const = default;
};

// The "error" string of a JSON object body, else "unknown".
std::string daemon_error_code(std::string_view body);

enum class DaemonAlignment { Aligned, Unknown, SignedOut, Mismatched };
std::string_view alignment_text(DaemonAlignment alignment) noexcept;

// Whether the daemon's session belongs to the shell's device, key and workspace; the account id is
// the caller's to compare.
DaemonAlignment compare_daemon_identity(const DaemonSessionStatus& status,
                                        const std::optional<std::string>& device_id,
                                        const std::optional<std::string>& sign_pub,
                                        const std::optional<std::string>& workspace_id);

}  // namespace zelk::desktop::session
