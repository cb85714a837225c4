/*
 * Copies the running daemon's device id or key pair into the app's own store and then pushes a
 * matching identity into memory. Both adoptions first rule out a session or an owed sign-out, and
 * both change keys through take_over_daemon_keys and replace_keys_with. KeysReplaced carries the
 * old keys.bin text from the write to a possible rollback, and PinBefore does the same for
 * identity.bin. adopt_daemon_identity relies on its caller for the first two locks, while
 * adopt_daemon_keys takes them itself. A push that is refused sends control back through the
 * put-back functions.
 */
#include "signin/daemon_adoption.hpp"

#include <unistd.h>

#include <cerrno>

#include "device/hardware.hpp"
#include "device/identity.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::signin {
namespace {

namespace ss = common::secret_store;
namespace log = common::log;
namespace fs = std::filesystem;

constexpr std::string_view kOwedOrSession = "a sign-out is owed or a session exists";
constexpr std::string_view kNotLoaded = "the device identity is not loaded";

// Encodes the raw key as base64, so it can be compared as plain text with the key the daemon
// reported.
std::string sign_pub_of(const device::DeviceKeys& keys) { return common::base64_encode(keys.verifying_key); }

// Gives the error text of a failed read; a payload or an absent file gives an empty string.
std::string outcome_text(const ss::ReadOutcome& read) {
  if (const auto* u = std::get_if<ss::Unreadable>(&read)) return u->text;
  if (const auto* i = std::get_if<ss::Invalid>(&read)) return i->text;
  return {};
}

bool exists_in(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; the result is then false, the
  // same as for a missing file.
  return fs::exists(folder / name, ec);
}

// Removes a store file and syncs the folder; a file already gone counts as removed.
std::expected<void, std::string> remove_file(const ss::SecretStore& store, std::string_view name) {
  const fs::path path = store.folder / name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + std::string(name) + ": " + common::os_error_text(errno));
  // The folder is synced even when unlink found nothing, so an earlier removal that was not yet
  // synced is covered too.
  if (auto synced = store.ops->sync_dir(store.folder); !synced) return std::unexpected(synced.error());
  return {};
}

// What identity.bin held before an adoption wrote it.
struct PinBefore {
  // bytes is filled for payload and text for unreadable; absent leaves both empty.
  enum class Kind { absent, payload, unreadable } kind = Kind::absent;
  ss::Bytes bytes;
  std::string text;
};

// Unreadable and Invalid both become Kind::unreadable, because in either case there are no bytes
// that could be written back later. The reason is kept in text for the message in put_pin_back.
PinBefore read_pin_before(const fs::path& folder) {
  auto read = ss::read(folder, device::kPinFile, device::kPinMaxBytes);
  if (auto* p = std::get_if<ss::Payload>(&read)) return PinBefore{PinBefore::Kind::payload, std::move(p->bytes), {}};
  if (std::holds_alternative<ss::Absent>(read)) return PinBefore{};
  return PinBefore{PinBefore::Kind::unreadable, {}, outcome_text(read)};
}

// Restores identity.bin to what read_pin_before saw: a file that did not exist is removed, and
// known contents are written back byte for byte. An unreadable former file cannot be restored, so
// that case is an error, and adopt_daemon_identity answers it by disabling the identity.
std::expected<void, std::string> put_pin_back(const ss::SecretStore& store, const PinBefore& before) {
  switch (before.kind) {
    case PinBefore::Kind::absent: return remove_file(store, device::kPinFile);
    case PinBefore::Kind::payload: return ss::write(store, device::kPinFile, before.bytes.span());
    case PinBefore::Kind::unreadable:
      return std::unexpected("the previous " + std::string(device::kPinFile) + " could not be read (" + before.text + ")");
  }
  return std::unexpected(std::string("unknown state of the previous device id"));
}

// Last resort once files and memory can no longer be brought into line. It touches no file: it
// logs the reason and sets the flag in the session manager.
void disable_identity(session::SessionManager& sessions, const std::string& why) {
  log::error(kSessionLogTarget,
             "cannot put the app's device keys back (" + why + "); the device identity is disabled until the app restarts");
  sessions.set_device_key_write_failed();
}

}  // namespace

// The name depends on the fingerprint alone, so the same pair maps to the same backup file each
// time. Fingerprint "ab12" gives "keys.prev-ab12.bin".
std::string key_backup_name(std::string_view fingerprint) { return "keys.prev-" + std::string(fingerprint) + ".bin"; }

// --- the exact-copy take-over -------------------------------------------------------------------

std::variant<KeysReplaced, TakeOverWriteError> replace_keys_with(const ss::SecretStore& store,
                                                                 const device::DeviceKeys& current,
                                                                 device::DeviceKeys daemon) {
  KeysReplaced out;
  // The old pair is encoded once, and this same text serves for the backup file and for a later
  // put_keys_back.
  out.previous = device::encode_keys_file(current.to_file());
  out.backup_name = key_backup_name(session::kx_fingerprint(current));
  // This has to be asked before the write below, which creates the file. A backup that was already
  // there leaves the flag false, so a rollback does not delete it.
  out.backup_created = !exists_in(store.folder, out.backup_name);
  if (auto written = ss::write(store, out.backup_name, common::byte_view(out.previous.view())); !written)
    return TakeOverWriteError{written.error()};
  common::SecretString text = device::encode_keys_file(daemon.to_file());
  if (auto written = ss::write(store, device::kKeysFile, common::byte_view(text.view())); !written) {
    // The removal is best effort: its result is dropped so that the caller gets the error of the
    // keys.bin write, which is the one that matters.
    if (out.backup_created) (void)remove_file(store, out.backup_name);
    return TakeOverWriteError{written.error()};
  }
  out.keys = std::move(daemon);
  return out;
}

TakeOver take_over_daemon_keys(const ss::SecretStore& store, const fs::path& daemon_folder,
                               std::string_view reported_sign_pub, const device::DeviceKeys& current) {
  // Nothing is written until the file has been read and its key compared. A missing keys.json is a
  // refusal, while one that is unreadable or invalid is a read error, which lets adopt_daemon_keys
  // report the two differently.
  auto read = device::read_daemon_keys(daemon_folder);
  if (std::holds_alternative<device::Absent>(read)) return TakeOverRefused{"the daemon has no keys.json"};
  if (const auto* u = std::get_if<device::Unreadable>(&read)) return TakeOverReadError{u->text};
  if (const auto* i = std::get_if<device::Invalid>(&read)) return TakeOverReadError{i->text};
  auto& daemon = std::get<device::DeviceKeys>(read);
  // A keys.json holding another pair than the one the daemon reported ends here, with the app's
  // keys.bin and backups untouched.
  if (sign_pub_of(daemon) != reported_sign_pub)
    return TakeOverRefused{"the daemon's keys.json is not the key the running daemon reported"};
  auto replaced = replace_keys_with(store, current, std::move(daemon));
  if (auto* e = std::get_if<TakeOverWriteError>(&replaced)) return std::move(*e);
  return std::get<KeysReplaced>(std::move(replaced));
}

// keys.bin is written first and the backup removed second. In the opposite order, a failed write
// would leave the old pair nowhere on disk.
std::expected<void, std::string> put_keys_back(const ss::SecretStore& store, const KeysReplaced& replaced) {
  if (auto written = ss::write(store, device::kKeysFile, common::byte_view(replaced.previous.view())); !written)
    return std::unexpected(written.error());
  if (replaced.backup_created) return remove_file(store, replaced.backup_name);
  return {};
}

// The error is returned as well as acted on, so callers can add it to their own result text.
std::expected<void, std::string> put_keys_back_or_disable(session::SessionManager& sessions,
                                                          const KeysReplaced& replaced) {
  auto back = put_keys_back(sessions.device_store(), replaced);
  if (!back) disable_identity(sessions, back.error());
  return back;
}

// --- identity adoption ----------------------------------------------------------------------

IdentityAdoption adopt_daemon_identity(session::SessionManager& sessions, std::string_view daemon_id,
                                       std::string_view daemon_sign_pub, const session::LockHold&,
                                       const session::LockHold&) {
  // Held until the function returns, so the checks, the file writes and the push all happen under
  // one hold of the barrier.
  auto barrier = sessions.identity_barrier()->lock();
  // 1-3. Nothing that holds or owes a session.
  if (sessions.has_native_session()) return IdentityRefused{std::string(kOwedOrSession)};
  if (!std::holds_alternative<session::PrincipalSignedOut>(sessions.events_principal()))
    return IdentityRefused{std::string(kOwedOrSession)};
  // The lambda returns views of string constants, which stay valid after the state lock is
  // released; the text is copied into the refusal only afterwards.
  if (auto refused = sessions.with_state([](const session::SessionState& s) -> std::optional<std::string_view> {
        if (s.daemon_logout_owed) return kOwedOrSession;
        if (s.session) return std::string_view("this app holds a session");
        return std::nullopt;
      }))
    return IdentityRefused{std::string(*refused)};
  const ss::SecretStore& store = sessions.device_store();
  // 4-5. Only an installation that never registered and never started a sign-in.
  auto marker = ss::read(store.folder, device::kNeverRegisteredFile, device::kNeverRegisteredMaxBytes);
  if (std::holds_alternative<ss::Unreadable>(marker) || std::holds_alternative<ss::Invalid>(marker))
    return IdentityRefused{"the never-registered marker cannot be read"};
  // The marker has to exist and be readable for the adoption to go on; its contents are not looked
  // at.
  if (std::holds_alternative<ss::Absent>(marker)) return IdentityRefused{"no never-registered marker (an older install)"};
  auto history = session::read_install_file(store.folder);
  if (std::holds_alternative<session::InstallUnreadable>(history))
    return IdentityRefused{"the sign-in history cannot be read"};
  if (std::holds_alternative<session::NativeInstallFile>(history))
    return IdentityRefused{"a sign-in was started on this install before"};
  // 6-8.
  auto established = sessions.device_id();
  // Two levels are checked, since the lookup itself can fail and can also succeed without an
  // identity.
  if (!established || !*established) return IdentityRefused{"this app has no usable identity"};
  const device::DeviceIdentity& current = **established;
  // With equal ids there is no id to take over. A differing key pair under the same id is the case
  // of adopt_daemon_keys, which requires the ids to match.
  if (current.device_id == daemon_id) return IdentityRefused{"same device id"};
  if (!device::is_device_id(daemon_id)) return IdentityRefused{"the daemon's device id is malformed"};
  // 9-11. The daemon's pin must be the id it reported and fit this machine and OS user.
  const device::HardwareIds readings = device::hardware_ids(sessions.hardware_reading());
  auto daemon_pin = device::read_daemon_pin(sessions.daemon_device_dir());
  if (std::holds_alternative<device::Absent>(daemon_pin)) return IdentityRefused{"the daemon has no device pin"};
  if (const auto* u = std::get_if<device::Unreadable>(&daemon_pin))
    return IdentityRefused{"the daemon's device pin cannot be used (" + u->text + ")"};
  if (const auto* i = std::get_if<device::Invalid>(&daemon_pin))
    return IdentityRefused{"the daemon's device pin cannot be used (" + i->text + ")"};
  const device::DevicePin& pin = std::get<device::DevicePin>(daemon_pin);
  auto accepted = device::check_daemon_pin(pin, readings, daemon_id);
  if (!accepted) return IdentityRefused{accepted.error()};
  // 12-14. The key pairs of the new identity.
  const bool same_key = sign_pub_of(current.keys) == daemon_sign_pub;
  // Stays empty when the app already holds the daemon's signing key. The failure paths below use
  // this to tell whether keys.bin was written and needs putting back.
  std::optional<KeysReplaced> replaced;
  device::DeviceKeys keys;
  if (same_key) {
    auto own = session::keys_from_pair(current.keys);
    if (!own) return IdentityFailed{own.error()};
    keys = std::move(*own);
  } else {
    auto taken = take_over_daemon_keys(store, sessions.daemon_device_dir(), daemon_sign_pub, current.keys);
    if (auto* r = std::get_if<TakeOverRefused>(&taken))
      return IdentityRefused{"the daemon's keys cannot be taken (" + r->reason + ")"};
    // A read error is reported as refused because no file has changed yet; a write error on the
    // next check is reported as failed.
    if (auto* r = std::get_if<TakeOverReadError>(&taken))
      return IdentityRefused{"the daemon's keys cannot be taken (" + r->cause + ")"};
    if (auto* w = std::get_if<TakeOverWriteError>(&taken)) return IdentityFailed{w->cause};
    replaced = std::get<KeysReplaced>(std::move(taken));
    auto copy = session::keys_from_pair(replaced->keys);
    if (!copy) return IdentityFailed{copy.error()};
    keys = std::move(*copy);
  }
  // 15-16. The daemon's pin, re-dated and bound to this machine's reading, as identity.bin.
  PinBefore pin_before = read_pin_before(store.folder);
  device::DevicePin next_pin;
  next_pin.scope = device::pin_scope_matches(pin.hw_hash, pin.device_id, readings);
  // The version follows from the scope: a pin that matches a scope of this machine's readings is
  // written as version 2, one without a match as version 1.
  next_pin.v = next_pin.scope ? 2 : 1;
  next_pin.device_id = pin.device_id;
  next_pin.hw_hash = pin.hw_hash;
  next_pin.machine_id = device::normalize_optional_identifier(readings.machine_id);
  next_pin.pinned_at = device::now_rfc3339(sessions.wall_clock());
  if (auto saved = device::save_pin(store, next_pin); !saved) {
    // With no replaced keys, nothing has to be undone, so this is a plain refusal. Otherwise
    // keys.bin goes back first, and the result is a refusal if that worked and a failure if it did
    // not.
    if (!replaced) return IdentityRefused{"the device id cannot be saved (" + saved.error() + ")"};
    if (auto back = put_keys_back_or_disable(sessions, *replaced); !back) {
      return IdentityFailed{saved.error() + "; and the keys could not be put back (" + back.error() + ")"};
    }
    return IdentityRefused{"the device id cannot be saved (" + saved.error() + "); the app's keys are back"};
  }
  // 17. The new snapshot. A refusal leaves files that name an identity memory does not hold, so
  // they are put back before the adoption reports it.
  device::DeviceIdentity next{accepted->text, pin.hw_hash, pin.device_id, std::move(keys)};
  // push hands back the identity it would not install, so a filled result means refusal and an
  // empty one means success.
  if (sessions.identity_chain().push(std::move(next))) {
    auto back = put_pin_back(store, pin_before);
    // The keys are put back only if the pin was. back then holds the first error met, and any
    // error disables the identity.
    if (back && replaced) back = put_keys_back(store, *replaced);
    if (!back) {
      disable_identity(sessions, back.error());
      return IdentityFailed{std::string(kNotLoaded) + "; and the files could not be put back (" + back.error() + ")"};
    }
    return IdentityFailed{std::string(kNotLoaded) + "; identity.bin and keys.bin are back"};
  }
  // 18. The device id is settled now.
  if (auto cleared = sessions.clear_never_registered_marker(); !cleared)
    log::warn(kSessionLogTarget, cleared.error());
  log::warn(kSessionLogTarget,
            "the running daemon holds a session under another device id; identity.bin and keys.bin now hold the "
            "daemon's (the replaced keys are kept as keys.prev-*)");
  return IdentityAdopted{};
}

// --- key adoption -------------------------------------------------------------------------------

std::string_view result_word(const KeyAdoption& result) noexcept {
  // The word is picked by variant index, so this list must keep the order of the alternatives in
  // KeyAdoption. KeysBusy is the third alternative, index 2, and gives "busy". A new alternative
  // needs a word at the same position.
  static constexpr std::string_view words[] = {"adopted", "id_changed", "busy", "not_adoptable", "unreadable",
                                               "write_failed"};
  return words[result.index()];
}

// The strings are taken by value because the coroutine suspends while waiting for the locks, and
// views could outlive the caller's text by then.
boost::asio::awaitable<KeyAdoption> adopt_daemon_keys(session::SessionManager& sessions, std::string daemon_id,
                                                      std::string daemon_sign_pub) {
  auto handover = co_await sessions.handover_lock().lock();
  auto gate = co_await sessions.refresh_gate().lock();
  auto barrier = sessions.identity_barrier()->lock();
  // Checked after all three locks are held, since the state may have changed while the coroutine
  // waited for them. The note stays empty here because no file has been written.
  if (sessions.has_native_session() ||
      !std::holds_alternative<session::PrincipalSignedOut>(sessions.events_principal()) ||
      sessions.daemon_logout_owed())
    co_return KeysBusy{};
  auto established = sessions.device_id();
  if (!established || !*established) co_return KeysBusy{};
  const device::DeviceIdentity& current = **established;
  if (current.device_id != daemon_id) co_return KeysIdChanged{};
  auto taken =
      take_over_daemon_keys(sessions.device_store(), sessions.daemon_device_dir(), daemon_sign_pub, current.keys);
  if (auto* r = std::get_if<TakeOverRefused>(&taken)) co_return KeysNotAdoptable{r->reason};
  if (auto* r = std::get_if<TakeOverReadError>(&taken)) co_return KeysUnreadable{r->cause};
  if (auto* w = std::get_if<TakeOverWriteError>(&taken)) co_return KeysWriteFailed{w->cause};
  // A reference, not a move: the old keys.bin text in it is still needed if the push is refused.
  auto& replaced = std::get<KeysReplaced>(taken);
  auto keys = session::keys_from_pair(replaced.keys);
  std::optional<device::DeviceIdentity> refused;
  // Text, hardware hash and device id are carried over from the current identity; only the key
  // pair changes, so identity.bin needs no write.
  if (keys) refused = sessions.identity_chain().push(device::DeviceIdentity{current.text, current.hw_hash,
                                                                            current.device_id, std::move(*keys)});
  // A pair that cannot be built and a push that is refused are handled alike, since keys.bin
  // already holds the daemon's pair in both cases.
  if (!keys || refused) {
    if (auto back = put_keys_back_or_disable(sessions, replaced); !back) {
      co_return KeysWriteFailed{std::string(kNotLoaded) + "; and the keys could not be put back (" + back.error() + ")"};
    }
    // The filled note sets this result apart from the earlier KeysBusy returns, where nothing had
    // been written.
    co_return KeysBusy{std::string(kNotLoaded) + "; keys.bin is back"};
  }
  log::warn(kSessionLogTarget,
            "the running daemon holds a session under another device key; keys.bin now holds the daemon's pair (the "
            "replaced pair is kept as keys.prev-*)");
  co_return KeysAdopted{};
}

}  // namespace zelk::desktop::signin
