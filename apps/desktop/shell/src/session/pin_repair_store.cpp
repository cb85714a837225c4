// The session store's share of the device pin repair: the decision over the two pins, the device
// keys and the evidence, and its writes to the device store (the copy of a damaged pin, the
// repaired pin, the local sign-out it begins), with the device identity following the new pin.
// The daemon's copy and the proof or sign-out afterwards belong to the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/manager.hpp"
#include "session/pin_repair.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::session {

namespace {

namespace ss = common::secret_store;
namespace log = common::log;
namespace fs = std::filesystem;

constexpr std::size_t kDamagedReadLimit = 1048576;

CommandError pin_error(std::string code, std::string message) {
  return CommandError{std::move(code), std::move(message), 0, std::nullopt};
}
CommandError repair_failed(std::string message) { return pin_error("device.pin_repair_failed", std::move(message)); }

}  // namespace

RepairKeys read_repair_keys(const ss::SecretStore& store, const fs::path& daemon_folder) {
  auto read = ss::read(store.folder, device::kKeysFile, device::kKeysMaxBytes);
  if (const auto* u = std::get_if<ss::Unreadable>(&read)) return RepairKeysUnreadable{u->text};
  if (std::holds_alternative<ss::Invalid>(read)) return RepairKeysDamaged{"keys.bin is not a valid store file"};
  if (auto* payload = std::get_if<ss::Payload>(&read)) {
    auto record = device::parse_keys_file(payload->bytes.span());
    if (!record) return RepairKeysDamaged{"keys.bin is not the expected JSON shape"};
    auto keys = device::keys_from_file(*record);
    if (!keys) return RepairKeysDamaged{keys.error()};
    return std::move(*keys);
  }
  auto daemon = device::read_daemon_keys(daemon_folder);
  if (std::holds_alternative<device::Absent>(daemon)) return std::monostate{};
  if (const auto* u = std::get_if<device::Unreadable>(&daemon)) return RepairKeysUnreadable{u->text};
  if (const auto* i = std::get_if<device::Invalid>(&daemon)) return RepairKeysDamaged{i->text};
  return std::move(std::get<device::DeviceKeys>(daemon));
}

std::optional<std::vector<std::uint8_t>> read_damaged_file(const fs::path& path) {
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> bytes(kDamagedReadLimit);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::string compact_utc_stamp(std::int64_t seconds) {
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (seconds < 0) seconds = 0;
  if (seconds >= kYear10000) return "19700101T000000Z";
  std::string out;
  for (char c : format_rfc3339(seconds))
    if (c != '-' && c != ':') out += c;
  return out;
}

std::expected<fs::path, std::string> keep_damaged_pin_copy(const ss::SecretStore& store, std::string_view stamp) {
  return device::keep_damaged_copy(store.folder / device::kPinFile, "bin", stamp);
}

device::DevicePin daemon_pin_copy(const device::DevicePin& pin, std::string_view pinned_at) {
  device::DevicePin copy = pin;
  copy.pinned_at = std::string(pinned_at);
  return copy;
}

bool SessionManager::session_is_reliable() const {
  auto guard = state_lock_.lock();
  if (state_.session_file_unreadable_at_start || file_out_of_step()) return false;
  // Cleared by a local sign-out whose cloud logout is still owed.
  if (!state_.session && state_.local_sign_out_pending) return false;
  if (state_.session) return true;
  // Nothing loaded: only a plainly missing file means there is no session to doubt.
  struct stat st{};
  return ::lstat((store_.folder / kSessionFile).c_str(), &st) != 0 && errno == ENOENT;
}

std::expected<void, CommandError> SessionManager::install_repaired_pin(const device::DevicePin& pin,
                                                                       const device::DeviceKeys* keys) {
  // 1. A failure kept from before the repair would be handed out again instead of the new id.
  chain_.clear_failure();
  // 2.
  while (const device::DeviceIdentity* newest = chain_.current()) {
    if (newest->device_id == pin.device_id) break;
    auto copied = keys_from_pair(newest->keys);
    if (!copied) return std::unexpected(repair_failed(copied.error()));
    chain_.push(device::DeviceIdentity{newest->text, newest->hw_hash, pin.device_id, std::move(*copied)});
  }
  // 3.
  auto current = device_id();
  if (!current) return std::unexpected(repair_failed(current.error()));
  // 4.
  if ((*current)->device_id != pin.device_id) {
    log::error(kLogTarget, "device pin repair: the saved device id does not apply to this computer");
    return std::unexpected(repair_failed("the repaired device id does not apply to this computer"));
  }
  // 5.
  if (keys && ((*current)->keys.verifying_key != keys->verifying_key || (*current)->keys.kx_public != keys->kx_public)) {
    log::error(kLogTarget, "device pin repair: the device keys changed");
    return std::unexpected(repair_failed("the device keys changed during the repair"));
  }
  return {};
}

std::expected<PinRepairPlan, CommandError> SessionManager::plan_pin_repair(
    bool owed_at_start, const std::function<std::optional<std::string>()>& require_own_daemon) {
  // 5.
  const fs::path daemon_folder = daemon_device_dir();
  device::PinLoad app = device::load_pin(store_.folder);
  device::PinLoad daemon = device::read_daemon_pin(daemon_folder);

  // 6. Table A.
  const auto pair = device::pin_pair_status(app, daemon);
  if (const auto* unreadable = std::get_if<device::PairUnreadable>(&pair)) {
    log::warn(kLogTarget, "device pin repair: a file cannot be read now (" + unreadable->text + ")");
    return std::unexpected(pin_error("device.pin_io", std::string(device::kPinUnreadableText)));
  }
  if (std::holds_alternative<device::PairFine>(pair)) return PinRepairPlan{.nothing_to_repair = true};
  const bool app_damaged = std::holds_alternative<device::Invalid>(app);
  const bool daemon_damaged = std::holds_alternative<device::Invalid>(daemon);
  const auto* app_pin = std::get_if<device::DevicePin>(&app);

  // 7. Table B.
  RepairKeys read_keys = read_repair_keys(store_, daemon_folder);
  if (const auto* u = std::get_if<RepairKeysUnreadable>(&read_keys)) {
    log::warn(kLogTarget, "device pin repair: the device keys cannot be read now (" + u->text + ")");
    return std::unexpected(pin_error("device.pin_io", std::string(device::kPinUnreadableText)));
  }
  if (const auto* d = std::get_if<RepairKeysDamaged>(&read_keys)) {
    log::error(kLogTarget, "device pin repair refused: the device keys are unusable (" + d->text + ")");
    return std::unexpected(pin_error("device.pin_unrepairable", "the device keys are damaged too; contact support"));
  }
  const device::DeviceKeys* keys = std::get_if<device::DeviceKeys>(&read_keys);
  if (keys && !session_is_reliable()) {
    log::error(kLogTarget, "device pin repair refused: the stored session cannot be relied on");
    return std::unexpected(pin_error(
        "device.pin_unproven",
        "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support"));
  }

  // 8. Table C.
  const device::HardwareIds readings = device::hardware_ids(hardware_);
  const std::int64_t now = unix_now_s(*wall_);
  const std::string pinned_at = format_rfc3339(now);
  const std::string stamp = compact_utc_stamp(now);
  PinRepairPlan plan;
  bool proven = false;
  auto evidence_for = [&](bool with_app_bytes) -> std::expected<pin_repair::PinEvidence, CommandError> {
    std::optional<std::vector<std::uint8_t>> app_bytes;
    std::optional<std::vector<std::uint8_t>> daemon_bytes;
    if (with_app_bytes && app_damaged) app_bytes = read_damaged_file(store_.folder / device::kPinFile);
    if (daemon_damaged) daemon_bytes = read_damaged_file(daemon_folder / device::kDaemonPinFile);
    auto as_span = [](const std::optional<std::vector<std::uint8_t>>& b) -> std::optional<std::span<const std::uint8_t>> {
      if (!b) return std::nullopt;
      return std::span<const std::uint8_t>(*b);
    };
    auto evidence = pin_repair::collect_evidence(*this, *keys, app, daemon, readings, as_span(app_bytes), as_span(daemon_bytes));
    if (!evidence) return std::unexpected(pin_repair::refusal_error(evidence.error()));
    return std::move(*evidence);
  };
  if (!app_pin) {
    if (!keys) {
      auto choice = device::decide_pin(nullptr, readings, device::account_device_id(*this), true);
      if (!choice) return std::unexpected(pin_error("device.pin_unrepairable", "this computer cannot be identified; contact support"));
      plan.pin = pin_repair::build_pin(choice->device_id, choice->hw_hash, readings, pinned_at);
      plan.source = "new-install rules";
    } else {
      auto evidence = evidence_for(true);
      if (!evidence) return std::unexpected(evidence.error());
      auto derived = pin_repair::derive_pin(*evidence, readings, pinned_at);
      if (!derived) return std::unexpected(pin_repair::refusal_error(derived.error()));
      plan.pin = std::move(derived->first);
      plan.source = std::string(pin_repair::tier_label(derived->second));
      proven = derived->second == pin_repair::EvidenceTier::proof;
    }
  } else {
    plan.pin = *app_pin;
    plan.source = "the app's pin";
    if (keys) {
      auto evidence = evidence_for(false);
      if (!evidence) return std::unexpected(evidence.error());
      evidence->corroborated.push_back(pin_repair::EvidenceItem{app_pin->device_id, app_pin->hw_hash, "app pin"});
      // The derived pin only has to agree: the app's own pin is kept as it is.
      if (auto derived = pin_repair::derive_pin(*evidence, readings, pinned_at); !derived)
        return std::unexpected(pin_repair::refusal_error(derived.error()));
      proven = !evidence->proof.empty();
    }
  }

  // 9. Applying.
  if (daemon_damaged && !owed_at_start && require_own_daemon) {
    if (auto refused = require_own_daemon()) {
      log::error(kLogTarget, "device pin repair refused: " + *refused);
      return std::unexpected(pin_error("device.pin_daemon", *refused));
    }
  }
  plan.rewrites_app_pin = app_damaged || (std::holds_alternative<device::Absent>(app) && daemon_damaged);
  if (plan.rewrites_app_pin) {
    if (app_damaged) {
      auto copy = keep_damaged_pin_copy(store_, stamp);
      if (!copy) {
        log::error(kLogTarget, "device pin repair stopped: cannot keep a copy (" + copy.error() + ")");
        return std::unexpected(repair_failed(copy.error()));
      }
      const std::string name = copy->filename().string();
      log::info(kLogTarget, "device pin repair: kept a copy of the damaged device id as " +
                                (common::is_valid_utf8(name) ? name : std::string("?")));
    }
    bool begun_newly = false;
    if (keys && !proven && is_loaded()) {
      begun_newly = !sign_out_pending();
      begin_local_sign_out();
      plan.began_sign_out = true;
    }
    if (auto saved = device::save_pin(store_, *plan.pin); !saved) {
      log::error(kLogTarget, "device pin repair stopped: cannot save the device id (" + saved.error() + ")");
      bool withdrawn = false;
      if (begun_newly && !has_native_session()) {
        auto barrier = barrier_->lock();
        const EventsPrincipal previous = events_principal();
        {
          auto guard = state_lock_.lock();
          if (state_.session && !state_.removed && !file_out_of_step()) {
            state_.local_sign_out_pending = false;
            state_.session->principal_pending = false;
            withdrawn = true;
          }
        }
        if (withdrawn) {
          publish_events_principal(previous, true);
          if (!save_session()) set_file_out_of_step();
        }
      }
      // A sign-out this repair began and leaves in place is owed: the next repair finishes it,
      // and never leaves the session half signed out without saying so.
      if (plan.began_sign_out && !withdrawn) pin_repair_signout_owed_.store(true);
      return std::unexpected(repair_failed(saved.error()));
    }
    log::info(kLogTarget, "device pin repair: saved device id " + plan.pin->device_id + " (from " + plan.source + ")");
    if (auto installed = install_repaired_pin(*plan.pin, keys); !installed) {
      if (plan.began_sign_out) pin_repair_signout_owed_.store(true);
      return std::unexpected(installed.error());
    }
  }
  if (daemon_damaged) plan.daemon_pin = daemon_pin_copy(*plan.pin, pinned_at);
  if (proven) plan.proven_id = plan.pin->device_id;
  return plan;
}

}  // namespace zelk::desktop::session
