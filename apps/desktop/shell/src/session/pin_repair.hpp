// The evidence of which device id this computer had, gathered when a device pin is damaged: the
// browser session's registered device (tied to this computer's own keys), the daemon's pin and
// the access token's device claim (independent records), and ids salvaged from the bytes of the
// damaged pin files (only when a hash found beside them, or this computer's hardware, explains
// them). The evidence either agrees on one id, from which the repaired pin is built, or the
// repair is refused: an id is never invented.
//
// Everything here blocks and runs on the caller's thread, inside the repair's locks; the session
// state lock is taken only to copy the session's facts. Nothing here writes a file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/error.hpp"
#include "device/files.hpp"
#include "device/hardware.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::pin_repair {

struct EvidenceItem {
  std::string device_id;
  std::optional<std::string> hw_hash;
  std::string_view source;  // "browser session", "daemon pin", "access token", "app pin", "damaged file"
  bool operator==(const EvidenceItem&) const = default;
};

struct PinEvidence {
  std::vector<EvidenceItem> proof;
  std::vector<EvidenceItem> corroborated;
  std::vector<EvidenceItem> salvaged;
};

enum class EvidenceTier { proof, corroborated, salvaged };
std::string_view tier_label(EvidenceTier tier) noexcept;

enum class RepairRefusal { Conflict, NoEvidence, NoHardware };
std::string_view refusal_name(RepairRefusal refusal) noexcept;

// What the collection copies of the loaded session, under the session state lock.
struct RegisteredDevice {
  std::string device_id;
  std::string sign_pub;  // standard base64 with padding
  std::string kx_pub;
  std::string hw_hash;
};
struct SessionFacts {
  std::optional<RegisteredDevice> registered;
  std::optional<std::string> dev_claim;  // the access token's "dev" claim, unverified
};
SessionFacts copy_session_facts(const session::SessionManager& sessions);

// The pure collection over facts already copied; `daemon_folder` holds the daemon's keys.json.
std::expected<PinEvidence, RepairRefusal> collect_evidence(const SessionFacts& facts, const device::DeviceKeys& keys,
                                                           const device::PinLoad& app_pin,
                                                           const device::PinLoad& daemon_pin,
                                                           const std::filesystem::path& daemon_folder,
                                                           const device::HardwareIds& readings,
                                                           std::optional<std::span<const std::uint8_t>> damaged_app,
                                                           std::optional<std::span<const std::uint8_t>> damaged_daemon);
// The same, copying the facts from the session store and reading its daemon device folder.
std::expected<PinEvidence, RepairRefusal> collect_evidence(const session::SessionManager& sessions,
                                                           const device::DeviceKeys& keys,
                                                           const device::PinLoad& app_pin,
                                                           const device::PinLoad& daemon_pin,
                                                           const device::HardwareIds& readings,
                                                           std::optional<std::span<const std::uint8_t>> damaged_app,
                                                           std::optional<std::span<const std::uint8_t>> damaged_daemon);

// The ids of one damaged file's bytes that a hash in the same file, or the current hardware hash,
// explains (machine-wide form first, then the OS user's).
std::vector<EvidenceItem> salvage_ids(std::span<const std::uint8_t> bytes, const std::optional<std::string>& current_hash,
                                      const std::optional<std::string>& user_scope);

std::expected<std::pair<device::DevicePin, EvidenceTier>, RepairRefusal> derive_pin(const PinEvidence& evidence,
                                                                                    const device::HardwareIds& readings,
                                                                                    std::string_view pinned_at);

// Logs the refusal and gives the error the repair returns for it.
commands::CommandError refusal_error(RepairRefusal refusal);

// A pin for `device_id` and `hw_hash` on this computer: scope and version from the readings.
device::DevicePin build_pin(std::string device_id, std::string hw_hash, const device::HardwareIds& readings,
                            std::string_view pinned_at);

}  // namespace zelk::desktop::pin_repair
