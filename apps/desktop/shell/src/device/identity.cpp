/*
 * Decides which device id and which keys this installation runs with, and stores both beside the
 * daemon's own copies. `establish_identity` drives a start: it reads the hardware, the account's
 * id and the saved pin, may bring in the daemon's pin, lets `decide_pin` choose, writes the pin,
 * and then has `establish_keys` load, take over or generate keys. The order matters, because
 * whether key files existed beforehand must be known before new ones are made. The app's store
 * folder and the daemon's folder are the shared state. The remaining public functions compare,
 * list, back up or replace what lies in those two folders.
 */
#include "device/identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <variant>

#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::device {
namespace {

namespace log = common::log;
namespace ss = common::secret_store;

constexpr std::string_view kSessionTarget = "zelk_desktop_lib::session";
constexpr std::string_view kDeviceTarget = "zelk_desktop_lib::device";
// 1 MiB. `keep_damaged_copy` applies it to the damaged file and to the older backups it compares,
// and refuses a larger damaged file instead of copying part of it.
constexpr std::size_t kDamagedCopyLimit = 1048576;

// Which road the candidate pin took: a pin that came from the daemon is always saved.
enum class Road { normal, daemon_first, interrupted_adoption };

// Steers the end of `establish_identity`: only `generated` can lead to the never-registered
// marker, while `loaded` keys are neither saved again nor logged.
enum class KeySource { loaded, taken_over, generated };

// Sixteen digits and the closing NUL fill the 17 bytes exactly. Zero padding keeps the width
// fixed, so 255 gives 00000000000000ff.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::expected<std::uint64_t, std::string> random_u64() {
  std::uint8_t raw[8];
  if (auto r = common::system_random().fill(raw); !r)
    return std::unexpected("no secure random bytes: " + common::error_text(r.error()));
  std::uint64_t n = 0;
  // The loop runs from the last byte down, so raw[0] ends up lowest: bytes 1, 2 and six zeros give
  // 0x0201 on a machine of either byte order.
  for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
  return n;
}

bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link counts as present even when its target is
  // gone.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Anything but plainly missing counts as present: better to keep looking for keys than to
  // take an unreadable folder for a fresh installation.
  return !is_absent(path, common::last_os_error());
}

// The pin problem text after a damaged pin: both pins loaded again, unreadable wins.
std::string pin_problem_text(const SessionStore& store) {
  const auto status = pin_pair_status(load_pin(store.device_store().folder), read_daemon_pin(store.daemon_device_dir()));
  if (std::holds_alternative<PairUnreadable>(status)) return std::string(kPinUnreadableText);
  return std::string(kPinDamagedText);
}

// Both writers of the daemon's pin, `offer_pin_to_daemon` and `replace_daemon_pin`, go through
// here, so the file has one form whichever of them made it.
std::string pin_bytes_for_daemon(const DevicePin& pin) { return encode_pin(pin) + "\n"; }

// `already_exists` is an answer, not an error: the caller then reads the pin that won and may
// adopt it. `failed` costs only a warning.
enum class Offer { written, already_exists, failed };

// Creates the daemon's identity.json from a new temporary by a hard link, which fails rather than
// replace a pin that the daemon (or another start of this program) wrote first.
Offer offer_pin_to_daemon(const std::filesystem::path& folder, const DevicePin& pin, std::string& failure) {
  const std::string bytes = pin_bytes_for_daemon(pin);
  // `failure` is filled only when the result is `failed`; in the other two cases it stays as the
  // caller passed it.
  auto made = ss::create_private_exclusively(folder, kDaemonPinFile, common::byte_view(bytes), *ss::real_file_ops(),
                                             common::system_random());
  if (!made) {
    failure = made.error();
    return Offer::failed;
  }
  return *made == ss::CreateOutcome::created ? Offer::written : Offer::already_exists;
}

// Copies an unusable keys.bin aside as "keys.damaged-{hash}.bin" before new keys replace it.
ss::FileResult keep_damaged_keys(const std::filesystem::path& folder) {
  const auto path = folder / kKeysFile;
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) return std::unexpected(common::error_text(fd.error()));
  auto bytes = common::read_all(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected(common::error_text(bytes.error()));
  // The damaged file may still hold private keys.
  struct Wipe {
    std::vector<std::uint8_t>& b;
    // `wipe` is declared after `bytes` and so destroyed before it: the zeroing runs while the
    // buffer still exists, on each return path below.
    ~Wipe() { common::secure_zero(b.data(), b.size()); }
  } wipe{*bytes};
  // The name comes from the contents (the first 16 hex digits of the SHA-256), so a second attempt
  // on the same damaged file meets its own earlier copy instead of adding another.
  const std::string name = "keys.damaged-" + common::sha256_hex(*bytes).substr(0, 16) + ".bin";
  const auto copy = folder / name;
  auto out = common::create_new_at(AT_FDCWD, copy, 0600);
  const std::string in_the_way = "a different file is in the way of the backup";
  if (!out) {
    // Only a taken name goes on to the comparison. Equal bytes mean the backup is already there
    // and count as success; a file that differs or cannot be read is left alone and reported.
    if (out.error() != std::errc::file_exists) return std::unexpected(common::error_text(out.error()));
    auto existing = common::open_read_nofollow(AT_FDCWD, copy);
    if (!existing) return std::unexpected(in_the_way);
    auto old = common::read_all(existing->get(), bytes->size());
    if (!old || *old != *bytes) return std::unexpected(in_the_way);
    return {};
  }
  // The caller overwrites keys.bin once this function succeeds, so a failed write, flush or close
  // must each be reported rather than ignored.
  if (auto w = common::write_all(out->get(), *bytes); !w) return std::unexpected(common::error_text(w.error()));
  if (auto s = common::fsync_retry(out->get()); !s) return std::unexpected(common::error_text(s.error()));
  if (auto c = out->close(); !c) return std::unexpected(common::error_text(c.error()));
  return {};
}

// Fills the two private halves with random bytes and derives the public halves from them. Nothing
// is stored here; a failure at one step returns an error, not a partly filled key set.
std::expected<DeviceKeys, std::string> generate_keys() {
  DeviceKeys keys;
  keys.created_at = now_rfc3339();
  keys.signing_seed = common::SecretBuffer(common::kEd25519SeedSize);
  keys.kx_private = common::SecretBuffer(common::kX25519KeySize);
  if (auto r = common::system_random().fill(keys.signing_seed.mutable_span()); !r)
    return std::unexpected("cannot generate device keys: no secure random bytes: " + common::error_text(r.error()));
  if (auto r = common::system_random().fill(keys.kx_private.mutable_span()); !r)
    return std::unexpected("cannot generate device keys: no secure random bytes: " + common::error_text(r.error()));
  auto verifying = common::ed25519_public_from_seed(keys.signing_seed.span());
  auto kx_public = common::x25519_public_from_private(keys.kx_private.span());
  if (!verifying || !kx_public) return std::unexpected(std::string("cannot generate device keys: the key library refused"));
  keys.verifying_key = *verifying;
  keys.kx_public = *kx_public;
  return keys;
}

// A keys.bin that is a JSON object naming a version other than 1 was most likely written by
// another version of this program (a newer one, before a downgrade): replacing it would silently
// give this device a new identity that matches neither its pin nor its cloud registration. Every
// other unusable file (broken JSON, another shape, broken or mismatched keys) is plain damage: it
// is kept aside and replaced.
std::optional<std::string> written_by_another_version(std::span<const std::uint8_t> payload) {
  auto version = keys_file_version(payload);
  // No readable version and version 1 both give none, which sends the file on to normal parsing. A
  // version of 2 gives "unsupported device keys version 2".
  if (!version || *version == "1") return std::nullopt;
  return "unsupported device keys version " + *version;
}

// `is_foreign_keys_text` recognises the error by these two pieces, so the text built in
// `foreign_keys_text` and the test must go on sharing them.
constexpr std::string_view kForeignKeysStart = "the device keys file ";
constexpr std::string_view kForeignKeysMiddle = " is of a version or shape this app does not know (";

std::string foreign_keys_text(const std::filesystem::path& folder, const std::string& reason) {
  return std::string(kForeignKeysStart) + (folder / kKeysFile).string() + std::string(kForeignKeysMiddle) + reason +
         "); it is kept as it is and no new keys are generated";
}

// `unusable_reason` is set only when a keys.bin was there but could not be used; the keys are then
// freshly generated, and the reason is kept for the caller's log.
struct KeyOutcome {
  DeviceKeys keys;
  KeySource source = KeySource::loaded;
  std::optional<std::string> unusable_reason;
};

// Tries the app's own file, then the daemon's keys, then new ones. Loaded keys return at once;
// keys taken over or generated are returned only after they are saved, since a device using keys
// that were not stored would have others at the next start.
std::expected<KeyOutcome, std::string> establish_keys(const SessionStore& store) {
  const auto& device_store = store.device_store();
  KeyOutcome outcome;
  auto read = ss::read(device_store.folder, kKeysFile, kKeysMaxBytes);
  // A file that is there but cannot be read ends the attempt. Going on would reach `save_keys` and
  // overwrite keys that may be intact.
  if (auto* u = std::get_if<ss::Unreadable>(&read)) return std::unexpected(u->text);
  if (auto* i = std::get_if<ss::Invalid>(&read)) return std::unexpected(i->text);

  bool generate = false;
  if (auto* payload = std::get_if<ss::Payload>(&read)) {
    // Must come before `parse_keys_file`: a file it refuses is treated as damaged further down and
    // replaced.
    if (auto other = written_by_another_version(payload->bytes.span()))
      return std::unexpected(foreign_keys_text(device_store.folder, *other));
    auto record = parse_keys_file(payload->bytes.span());
    if (!record) {
      outcome.unusable_reason = record.error().text();
    } else if (auto keys = keys_from_file(*record)) {
      outcome.keys = std::move(*keys);
      return outcome;
    } else {
      outcome.unusable_reason = keys.error();
    }
    // The copy comes before the replacement, and a failed copy stops everything, so keys.bin is
    // not overwritten without a backup. The daemon's keys are not consulted on this branch.
    if (auto kept = keep_damaged_keys(device_store.folder); !kept) return std::unexpected(kept.error());
    generate = true;
  } else {
    auto daemon = read_daemon_keys(store.daemon_device_dir());
    // Absent and invalid daemon keys both allow new ones, as there is nothing usable to take over.
    // Unreadable ones do not: they may be good keys behind a passing or permission problem, and
    // new keys would then differ from the daemon's.
    if (std::holds_alternative<Absent>(daemon)) {
      generate = true;
    } else if (auto* u = std::get_if<Unreadable>(&daemon)) {
      return std::unexpected("the daemon's device keys cannot be read (" + u->text + "); not generating new keys");
    } else if (auto* i = std::get_if<Invalid>(&daemon)) {
      log::warn(kDeviceTarget, "daemon device keys not imported (" + i->text + "); generating new device keys");
      generate = true;
    } else {
      outcome.keys = std::move(std::get<DeviceKeys>(daemon));
      outcome.source = KeySource::taken_over;
    }
  }
  if (generate) {
    auto keys = generate_keys();
    if (!keys) return std::unexpected(keys.error());
    outcome.keys = std::move(*keys);
    outcome.source = KeySource::generated;
  }
  if (auto saved = save_keys(device_store, outcome.keys.to_file()); !saved) return std::unexpected(saved.error());
  return outcome;
}

std::string display(const std::filesystem::path& p) { return common::to_utf8_lossy(p.native()); }

}  // namespace

bool is_foreign_keys_text(std::string_view text) noexcept {
  // The path and the reason vary between the fixed pieces, so only the start and the presence of
  // the middle are compared.
  return text.starts_with(kForeignKeysStart) && text.find(kForeignKeysMiddle) != std::string_view::npos;
}

// The claim is passed on as the token states it. `decide_pin` checks its form with `is_device_id`,
// and `push_candidate` does so for the candidate list.
std::optional<std::string> account_device_id(const SessionStore& store) { return store.access_token_claim("dev"); }

// Keeps a pin unless it clearly belongs to another OS user or machine, and otherwise derives a new
// id from the fingerprint. None is returned only when a new id is needed and the readings give no
// fingerprint. A kept pin needs no fingerprint; its text is then empty.
std::optional<PinChoice> decide_pin(const DevicePin* pin, const HardwareIds& readings,
                                    const std::optional<std::string>& account_id, bool fresh) {
  const std::string m = normalize_optional_identifier(readings.machine_id);
  std::optional<std::string> scope;
  if (readings.user_scope && is_user_scope(*readings.user_scope)) scope = readings.user_scope;

  if (pin) {
    // Only a version 2 pin is bound to a user. With the scope uid:1001 read now, a pin scoped
    // uid:1000 or one lacking a scope is foreign; if the current scope is unknown, the pin is not
    // rejected on this ground.
    const bool other_user = scope && pin->v == 2 && (!pin->scope || *pin->scope != *scope);
    // Both sides must be known: an unreadable machine id is no proof of another machine, and
    // treating it as one would change the id whenever the reading failed.
    const bool other_machine = !pin->machine_id.empty() && !m.empty() && pin->machine_id != m;
    if (!other_user && !other_machine)
      return PinChoice{fingerprint_text(readings).value_or(""), pin->hw_hash, pin->device_id, false};
  }
  auto f = fingerprint(readings);
  if (!f) return std::nullopt;
  std::string id;
  // `!pin` also shuts out the account id after a pin was rejected, so a profile moved to another
  // computer gets an id from that computer's hardware. The per-user id is for fresh installations
  // with a known scope; the rest get the machine-wide id.
  if (!pin && account_id && is_device_id(*account_id)) id = *account_id;
  else if (fresh && scope) id = user_device_id(f->hw_hash, *scope);
  else id = f->device_id;
  return PinChoice{std::move(f->text), std::move(f->hw_hash), std::move(id), true};
}

// Stricter than `decide_pin`, which lets a missing machine id or user scope pass. A pin about to
// be taken from the daemon must show a matching machine id, and the OS user must be known.
std::expected<PinChoice, std::string> check_daemon_pin(const DevicePin& pin, const HardwareIds& readings,
                                                       std::string_view reported_id) {
  if (pin.device_id != reported_id) return std::unexpected(std::string("the daemon's pin is not the id it reported"));
  if (pin.machine_id.empty() || pin.machine_id != normalize_optional_identifier(readings.machine_id))
    return std::unexpected(std::string("the daemon's pin and this machine do not share a machine id"));
  if (!readings.user_scope || !is_user_scope(*readings.user_scope))
    return std::unexpected(std::string("the OS user of this app is unknown"));
  // No account id is passed, so the answer rests on pin and readings alone. `is_new` here means
  // that `decide_pin` rejected the pin.
  auto c = decide_pin(&pin, readings, std::nullopt, false);
  if (!c || c->is_new || c->device_id != reported_id)
    return std::unexpected(std::string("the daemon's pin does not fit this machine or OS user"));
  return std::move(*c);
}

bool same_keys_as_daemon(const std::filesystem::path& store_folder, const std::filesystem::path& daemon_folder) {
  auto mine = load_keys(store_folder);
  auto theirs = read_daemon_keys(daemon_folder);
  const auto* a = std::get_if<DeviceKeys>(&mine);
  const auto* b = std::get_if<DeviceKeys>(&theirs);
  // Keys that are absent, unreadable or damaged on either side count as different, so doubt never
  // passes for a match.
  if (!a || !b) return false;
  // The key-agreement publics are recomputed from the private keys, not taken from the files.
  auto ka = common::x25519_public_from_private(a->kx_private.span());
  auto kb = common::x25519_public_from_private(b->kx_private.span());
  return ka && kb && a->verifying_key == b->verifying_key && *ka == *kb;
}

// Lists ids from the account, the saved pin, the daemon's pin, this OS user and the machine, in
// that order. `push_candidate` drops repeats, so an id keeps its earliest place. Pins that cannot
// be loaded are passed over without an error.
std::vector<std::string> candidate_device_ids(const SessionStore& store, std::string_view hw_hash,
                                              std::span<const std::string> excluded) {
  std::vector<std::string> list;
  if (auto a = account_device_id(store)) push_candidate(list, excluded, *a);
  if (auto p = load_pin(store.device_store().folder); auto* pin = std::get_if<DevicePin>(&p))
    push_candidate(list, excluded, pin->device_id);
  if (auto d = read_daemon_pin(store.daemon_device_dir()); auto* pin = std::get_if<DevicePin>(&d))
    push_candidate(list, excluded, pin->device_id);
  // Built from the process's own uid, as no readings are passed in: uid 1000 gives the scope
  // uid:1000.
  push_candidate(list, excluded, user_device_id(hw_hash, "uid:" + std::to_string(::getuid())));
  if (auto machine_wide = device_id_from_hw_hash(hw_hash)) push_candidate(list, excluded, *machine_wide);
  return list;
}

// Pin and key failures weigh differently: a pin that cannot be saved only brings a warning, but a
// pin that cannot be read or keys that cannot be stored end the start with an error.
std::expected<DeviceIdentity, std::string> establish_identity(SessionStore& store) {
  const auto& device_store = store.device_store();
  const auto daemon_dir = store.daemon_device_dir();

  // 1. Readings and the account's device id.
  const HardwareIds r = hardware_ids(store.hardware_reading());
  const std::optional<std::string> a = account_device_id(store);

  // 2. The saved pin.
  PinLoad p = load_pin(device_store.folder);
  // A pin that exists but cannot be used must not pass for an absent one, or step 6 would write a
  // new id over it.
  if (!std::holds_alternative<Absent>(p) && !std::holds_alternative<DevicePin>(p)) {
    const std::string& why =
        std::holds_alternative<Unreadable>(p) ? std::get<Unreadable>(p).text : std::get<Invalid>(p).text;
    log::error(kSessionTarget, "the saved device id cannot be read (" + why + ")");
    return std::unexpected(pin_problem_text(store));
  }
  // Points into `p`, which therefore has to stay unchanged until the last use of `saved` in step
  // 8.
  const DevicePin* saved = std::get_if<DevicePin>(&p);

  // 3. Key files anywhere mean this is no fresh installation.
  const bool k = exists_nofollow(device_store.folder / kKeysFile) || exists_nofollow(daemon_dir / kDaemonKeysFile);
  const bool fresh = !k;

  // 4. The candidate pin.
  std::optional<DevicePin> candidate;
  if (saved) candidate = *saved;
  Road road = Road::normal;
  // Keys without a pin or an account id: the daemon's pin may tell which id they belong to. If it
  // is absent too, `candidate` stays empty and, as the start is not fresh, `decide_pin` gives the
  // machine-wide id.
  if (!a && !saved && k) {
    auto d = read_daemon_pin(daemon_dir);
    if (auto* u = std::get_if<Unreadable>(&d)) {
      log::error(kSessionTarget, "the daemon's device id cannot be read (" + u->text + ")");
      return std::unexpected(std::string(kPinUnreadableText));
    }
    if (auto* i = std::get_if<Invalid>(&d)) {
      log::error(kSessionTarget, "the daemon's device id is damaged (" + i->text + ")");
      return std::unexpected(pin_problem_text(store));
    }
    if (auto* pin = std::get_if<DevicePin>(&d)) {
      candidate = *pin;
      road = Road::daemon_first;
    }
  } else if (!a && saved && k) {
    // Only the marker's presence counts, not its contents. Without it the saved pin stands, even
    // if the daemon's differs.
    auto marker = ss::read(device_store.folder, kNeverRegisteredFile, kNeverRegisteredMaxBytes);
    if (std::holds_alternative<ss::Payload>(marker)) {
      auto d = read_daemon_pin(daemon_dir);
      // The pin's own id is passed as the reported one, so that first comparison holds by itself
      // and the machine and user checks decide. Equal keys then show that app and daemon are the
      // same device under two ids.
      if (auto* pin = std::get_if<DevicePin>(&d); pin && pin->device_id != saved->device_id &&
                                                  check_daemon_pin(*pin, r, pin->device_id) &&
                                                  same_keys_as_daemon(device_store.folder, daemon_dir)) {
        log::warn(kSessionTarget, "finishing an interrupted device id adoption");
        candidate = *pin;
        road = Road::interrupted_adoption;
      }
    }
  }

  // 5. The decision.
  auto x = decide_pin(candidate ? &*candidate : nullptr, r, a, fresh);
  if (!x) return std::unexpected(std::string(kNoFingerprintText));

  // 6. Pin writes.
  if (road != Road::normal || x->is_new) {
    DevicePin w;
    // A scope is recorded only if the id really is this user's. The version follows from it, and
    // `decide_pin` relies on that: version 1 pins are not compared by user.
    w.scope = pin_scope_matches(x->hw_hash, x->device_id, r);
    w.v = w.scope ? 2 : 1;
    w.device_id = x->device_id;
    w.hw_hash = x->hw_hash;
    w.machine_id = normalize_optional_identifier(r.machine_id);
    w.pinned_at = now_rfc3339();

    // Offered only on a wholly fresh start with a per-user id. It happens before the app saves its
    // own pin, so if the daemon was first, `x` and `w` can still be swapped for its choice.
    if (road == Road::normal && !k && !a && !saved && w.scope) {
      std::string failure;
      const Offer offer = offer_pin_to_daemon(daemon_dir, w, failure);
      if (offer == Offer::failed) {
        log::warn(kSessionTarget, "cannot save the device id for the service (" + failure + ")");
      } else if (offer == Offer::already_exists) {
        auto e = read_daemon_pin(daemon_dir);
        if (auto* pin = std::get_if<DevicePin>(&e)) {
          auto y = decide_pin(pin, r, std::nullopt, fresh);
          // A daemon pin for another machine or user comes back as new and is not adopted; the app
          // then goes on with the id it chose itself.
          if (y && !y->is_new) {
            log::info(kSessionTarget, "adopting the device id the daemon pinned first");
            x = std::move(y);
            // Copies the daemon's version, scope and machine id unchanged; only the time is the
            // app's own.
            w = *pin;
            w.pinned_at = now_rfc3339();
          }
        } else if (auto* u = std::get_if<Unreadable>(&e)) {
          log::error(kSessionTarget, "the daemon's device id cannot be read (" + u->text + ")");
          return std::unexpected(std::string(kPinUnreadableText));
        } else if (auto* i = std::get_if<Invalid>(&e)) {
          log::error(kSessionTarget, "the daemon's device id is damaged (" + i->text + ")");
          return std::unexpected(pin_problem_text(store));
        }
      }
    }
    if (auto saved_pin = save_pin(device_store, w); !saved_pin)
      log::warn(kSessionTarget, "cannot save the device id (" + saved_pin.error() + "); it is recomputed next start");
  }

  // 7. Keys.
  auto keys = establish_keys(store);
  if (!keys) return std::unexpected(keys.error());

  // 8. The never-registered marker, for an installation that made its own first keys.
  const auto state = store.load_state();
  // Each condition rules out a sign of earlier use: older keys, a pin, a loaded session, or a
  // session file that exists but cannot be read and so may belong to a registered device.
  if (keys->source == KeySource::generated && !k && !saved && !state.is_loaded && !state.session_file_unreadable) {
    static constexpr std::uint8_t kOne[] = {'1'};
    if (auto m = ss::write(device_store, kNeverRegisteredFile, kOne); !m)
      log::warn(kSessionTarget, "cannot save the never-registered marker (" + m.error() + ")");
  }

  // 9. Logs and result.
  if (keys->unusable_reason)
    log::warn(kSessionTarget, "device keys file unusable (" + *keys->unusable_reason + "); generated new device keys");
  if (keys->source == KeySource::taken_over)
    log::info(kSessionTarget, "device keys taken over from the daemon in " + display(device_store.folder));
  else if (keys->source == KeySource::generated)
    log::info(kSessionTarget, "device keys generated in " + display(device_store.folder));
  log::info(kSessionTarget, "device id " + x->device_id);
  // The id is moved out here, so the log line that prints it has to come first.
  return DeviceIdentity{std::move(x->text), std::move(x->hw_hash), std::move(x->device_id), std::move(keys->keys)};
}

// Returns the path of a file holding the same bytes: an earlier backup if one exists, otherwise a
// new identity.damaged-{stamp}-{hash}.{extension} in the same folder. The damaged file itself is
// left in place.
std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path,
                                                                   std::string_view extension,
                                                                   std::string_view stamp) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(std::string("no folder to keep a backup in"));
  const auto folder = path.parent_path();
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) return std::unexpected("cannot open the damaged file to keep a copy: " + kind_text(fd.error()));
  auto bytes = common::read_all(fd->get(), kDamagedCopyLimit);
  if (!bytes) {
    if (bytes.error() == common::FileError::too_large)
      return std::unexpected(std::string("the damaged file is too large to keep a copy of"));
    return std::unexpected("cannot read the damaged file to keep a copy: " + kind_text(bytes.error()));
  }
  const auto digest = common::sha256(*bytes);
  const std::string h = common::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
  const std::string prefix = "identity.damaged-";
  // The hash is the first 8 digest bytes as 16 hex digits. It stands in the suffix, after the
  // stamp, so the search below finds a backup of the same contents made under another stamp.
  const std::string suffix = "-" + h + "." + std::string(extension);

  if (DIR* dir = ::opendir(folder.c_str())) {
    std::optional<std::filesystem::path> found;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!common::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      auto other = common::open_read_nofollow(AT_FDCWD, folder / name);
      if (!other) continue;
      auto theirs = common::read_all(other->get(), kDamagedCopyLimit);
      // The name carries only part of the digest and could be given to another file, so the bytes
      // decide.
      if (theirs && *theirs == *bytes) {
        found = folder / name;
        break;
      }
    }
    ::closedir(dir);
    if (found) return *found;
  }

  const auto copy = folder / (prefix + std::string(stamp) + suffix);
  if (auto w = ss::write_new_file(copy, *bytes); !w) return std::unexpected(w.error());
  if (auto s = ss::sync_dir(folder); !s) return std::unexpected(s.error());
  // Read back and compared before success is reported, since `replace_daemon_pin` replaces the
  // original on the strength of this copy.
  auto back = common::open_read_nofollow(AT_FDCWD, copy);
  if (!back) return std::unexpected(std::string("the backup does not match the damaged file"));
  auto written = common::read_all(back->get(), kDamagedCopyLimit);
  if (!written || *written != *bytes) return std::unexpected(std::string("the backup does not match the damaged file"));
  return copy;
}

// Writes the pin where the daemon has none or a damaged one. A daemon pin with the same id is
// already success and stays untouched; one with a different id, or one that cannot be read, is
// refused.
common::secret_store::FileResult replace_daemon_pin(const std::filesystem::path& daemon_folder, const DevicePin& pin,
                                                    std::string_view stamp) {
  auto e = read_daemon_pin(daemon_folder);
  if (auto* existing = std::get_if<DevicePin>(&e)) {
    if (existing->device_id == pin.device_id) return {};
    return std::unexpected(std::string("the background service now holds a different device id than the app"));
  }
  if (auto* u = std::get_if<Unreadable>(&e)) return std::unexpected(u->text);
  if (std::holds_alternative<Invalid>(e)) {
    // The damaged pin is copied before the rename below replaces it; without a copy, nothing is
    // replaced.
    if (auto kept = keep_damaged_copy(daemon_folder / kDaemonPinFile, "json", stamp); !kept)
      return std::unexpected(kept.error());
  }
  const std::string bytes = pin_bytes_for_daemon(pin);
  auto number = random_u64();
  const auto target = daemon_folder / kDaemonPinFile;
  if (!number) return std::unexpected("cannot create " + target.string() + ": " + number.error());
  // Lies in the target's own folder because rename works only within one file system. The process
  // id and the random number keep two runs from sharing a name.
  const auto temporary =
      daemon_folder / (".identity.json.repair-" + std::to_string(::getpid()) + "-" + hex16(*number));
  if (auto w = ss::write_new_file(temporary, common::byte_view(bytes)); !w) return w;
  // Unlike the hard link in `offer_pin_to_daemon`, rename replaces an existing file, and in one
  // step, so a reader sees the old pin or the new one but no half-written file.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The text is built before the unlink, which may change errno.
    const std::string failure = "cannot replace " + target.string() + ": " + common::os_error_text(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  // The rename is a change to the folder, so the folder is flushed as well; otherwise a power cut
  // could bring back the earlier entry.
  return ss::sync_dir(daemon_folder);
}

}  // namespace zelk::desktop::device
