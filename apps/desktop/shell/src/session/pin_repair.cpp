#include "session/pin_repair.hpp"

#include <algorithm>

#include "device/identity.hpp"
#include "session/manager.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::pin_repair {

namespace log = common::log;

std::string_view tier_label(EvidenceTier tier) noexcept {
  switch (tier) {
    case EvidenceTier::proof: return "proof";
    case EvidenceTier::corroborated: return "corroborated";
    case EvidenceTier::salvaged: return "salvaged";
  }
  return "salvaged";
}

std::string_view refusal_name(RepairRefusal refusal) noexcept {
  switch (refusal) {
    case RepairRefusal::Conflict: return "Conflict";
    case RepairRefusal::NoEvidence: return "NoEvidence";
    case RepairRefusal::NoHardware: return "NoHardware";
  }
  return "Conflict";
}

SessionFacts copy_session_facts(const session::SessionManager& sessions) {
  return sessions.with_state([](const session::SessionState& s) {
    SessionFacts facts;
    if (!s.session) return facts;
    if (s.session->native) {
      const auto& t = s.session->native->target;
      facts.registered = RegisteredDevice{std::string(t.device_id.view()), std::string(t.sign_pub.view()),
                                          std::string(t.kx_pub.view()), std::string(t.hw_hash.view())};
    }
    if (s.session->access) facts.dev_claim = cloud::access_token_claim(s.session->access->view(), "dev");
    return facts;
  });
}

namespace {

bool is_alnum(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The daemon's pin counts only when the daemon's keys are this computer's and the pin fits this
// machine and OS user.
bool daemon_pin_counts(const device::DevicePin& pin, const device::DeviceKeys& keys,
                       const std::filesystem::path& daemon_folder, const device::HardwareIds& readings) {
  auto daemon_keys = device::read_daemon_keys(daemon_folder);
  const auto* theirs = std::get_if<device::DeviceKeys>(&daemon_keys);
  if (!theirs || theirs->verifying_key != keys.verifying_key || theirs->kx_public != keys.kx_public) return false;
  auto kept = device::decide_pin(&pin, readings, std::nullopt, false);
  return kept && !kept->is_new;
}

}  // namespace

std::vector<EvidenceItem> salvage_ids(std::span<const std::uint8_t> bytes, const std::optional<std::string>& current_hash,
                                      const std::optional<std::string>& user_scope) {
  std::vector<std::string> ids;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < bytes.size();) {
    if (!is_alnum(bytes[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < bytes.size() && is_alnum(bytes[end])) ++end;
    std::string token(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    i = end;
    if (device::is_device_id(token)) push_unique(ids, std::move(token));
    else if (device::is_hw_hash(token)) push_unique(hashes, std::move(token));
  }
  if (current_hash) push_unique(hashes, *current_hash);
  std::vector<EvidenceItem> out;
  for (const auto& id : ids) {
    for (const auto& h : hashes) {
      const bool machine_wide = device::device_id_from_hw_hash(h) == id;
      if (machine_wide || (user_scope && device::user_device_id(h, *user_scope) == id)) {
        out.push_back(EvidenceItem{id, h, "damaged file"});
        break;
      }
    }
  }
  return out;
}

std::expected<PinEvidence, RepairRefusal> collect_evidence(const SessionFacts& facts, const device::DeviceKeys& keys,
                                                           const device::PinLoad& /*app_pin*/,
                                                           const device::PinLoad& daemon_pin,
                                                           const std::filesystem::path& daemon_folder,
                                                           const device::HardwareIds& readings,
                                                           std::optional<std::span<const std::uint8_t>> damaged_app,
                                                           std::optional<std::span<const std::uint8_t>> damaged_daemon) {
  PinEvidence evidence;
  // The browser session proves the id only for the keys it was registered with; registered with
  // other keys, nothing it says can be trusted, so the whole collection refuses.
  if (facts.registered) {
    const std::string my_sign = common::base64_encode(keys.verifying_key);
    const std::string my_kx = common::base64_encode(keys.kx_public);
    if (facts.registered->sign_pub != my_sign || facts.registered->kx_pub != my_kx)
      return std::unexpected(RepairRefusal::Conflict);
    evidence.proof.push_back(EvidenceItem{facts.registered->device_id, facts.registered->hw_hash, "browser session"});
  }
  if (const auto* pin = std::get_if<device::DevicePin>(&daemon_pin);
      pin && daemon_pin_counts(*pin, keys, daemon_folder, readings))
    evidence.corroborated.push_back(EvidenceItem{pin->device_id, pin->hw_hash, "daemon pin"});
  if (facts.dev_claim && device::is_device_id(*facts.dev_claim))
    evidence.corroborated.push_back(EvidenceItem{*facts.dev_claim, std::nullopt, "access token"});

  std::optional<std::string> current_hash;
  if (auto fp = device::fingerprint(readings)) current_hash = fp->hw_hash;
  std::optional<std::string> scope;
  if (readings.user_scope && device::is_user_scope(*readings.user_scope)) scope = readings.user_scope;
  for (const auto& buffer : {damaged_app, damaged_daemon}) {
    if (!buffer) continue;
    for (auto& item : salvage_ids(*buffer, current_hash, scope)) evidence.salvaged.push_back(std::move(item));
  }
  return evidence;
}

std::expected<PinEvidence, RepairRefusal> collect_evidence(const session::SessionManager& sessions,
                                                           const device::DeviceKeys& keys,
                                                           const device::PinLoad& app_pin,
                                                           const device::PinLoad& daemon_pin,
                                                           const device::HardwareIds& readings,
                                                           std::optional<std::span<const std::uint8_t>> damaged_app,
                                                           std::optional<std::span<const std::uint8_t>> damaged_daemon) {
  const SessionFacts facts = copy_session_facts(sessions);
  return collect_evidence(facts, keys, app_pin, daemon_pin, sessions.daemon_device_dir(), readings, damaged_app,
                          damaged_daemon);
}

device::DevicePin build_pin(std::string device_id, std::string hw_hash, const device::HardwareIds& readings,
                            std::string_view pinned_at) {
  device::DevicePin pin;
  pin.scope = device::pin_scope_matches(hw_hash, device_id, readings);
  pin.v = pin.scope ? 2 : 1;
  pin.device_id = std::move(device_id);
  pin.hw_hash = std::move(hw_hash);
  pin.machine_id = device::normalize_optional_identifier(readings.machine_id);
  pin.pinned_at = std::string(pinned_at);
  return pin;
}

std::expected<std::pair<device::DevicePin, EvidenceTier>, RepairRefusal> derive_pin(const PinEvidence& evidence,
                                                                                    const device::HardwareIds& readings,
                                                                                    std::string_view pinned_at) {
  std::vector<const EvidenceItem*> line;
  for (const auto* tier : {&evidence.proof, &evidence.corroborated, &evidence.salvaged})
    for (const auto& item : *tier) line.push_back(&item);
  if (line.empty()) return std::unexpected(RepairRefusal::NoEvidence);
  const std::string& agreed = line.front()->device_id;
  for (const auto* item : line)
    if (item->device_id != agreed) return std::unexpected(RepairRefusal::Conflict);
  auto with_hash = std::find_if(line.begin(), line.end(), [](const EvidenceItem* i) { return i->hw_hash.has_value(); });
  std::string hw_hash;
  if (with_hash != line.end()) {
    hw_hash = *(*with_hash)->hw_hash;
  } else if (auto fp = device::fingerprint(readings)) {
    hw_hash = fp->hw_hash;
  } else {
    return std::unexpected(RepairRefusal::NoHardware);
  }
  const EvidenceTier tier = !evidence.proof.empty()          ? EvidenceTier::proof
                            : !evidence.corroborated.empty() ? EvidenceTier::corroborated
                                                             : EvidenceTier::salvaged;
  return std::pair{build_pin(agreed, std::move(hw_hash), readings, pinned_at), tier};
}

commands::CommandError refusal_error(RepairRefusal refusal) {
  log::error(session::kLogTarget, "device pin repair refused: " + std::string(refusal_name(refusal)));
  if (refusal == RepairRefusal::Conflict)
    return commands::CommandError{"device.pin_unrepairable",
                                  "the evidence for this computer's device id conflicts; contact support", 0, std::nullopt};
  return commands::CommandError{
      "device.pin_unproven",
      "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support", 0, std::nullopt};
}

}  // namespace zelk::desktop::pin_repair
