/*
 * Carries a daemon through its run: registration, admission, publication of its endpoint,
 * handshake answers, secret records and close. Preparing stores the lease that the later calls
 * depend on, and publishing must come before a handshake can be answered. Most operations run
 * inside the lease frame, so they see a freshly checked home and exclude each other; setup,
 * prepare and close use the bare slot because they need to handle its other states. The pairing
 * hooks sit under a separate mutex and are called with neither lock held.
 */
#include "core/runtime/runtime.hpp"

#include <chrono>
#include <mutex>

#include <unistd.h>

#include "core/errors/runtime_error.hpp"
#include "core/proc/process.hpp"
#include "core/records/handshake.hpp"
#include "core/registration/admission.hpp"
#include "core/runtime/lease.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::runtime {

namespace {

using lease::HomeLease;
using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;
using runtime_error::checked;
using runtime_error::refused;

constexpr std::string_view kDaemonName = "zelkd";

IoError plain() { return IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"); }

// Guards the hooks only. It is never held together with the lease slot's mutex here, so the two
// have no lock order to keep.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
PairingHooks& hooks() {
  static PairingHooks h;
  return h;
}

// The hook is copied under the mutex and called after its release, so a slow hook blocks nobody
// and one that installs new hooks doesn't deadlock. With no hook set the start succeeds.
IoResult<void> pairing_start(const PairingStart& start) {
  std::function<IoResult<void>(const PairingStart&)> fn;
  {
    std::lock_guard lock(hooks_mutex());
    fn = hooks().start;
  }
  return fn ? fn(start) : IoResult<void>{};
}

IoResult<void> pairing_close() {
  std::function<IoResult<void>()> fn;
  {
    std::lock_guard lock(hooks_mutex());
    fn = hooks().close;
  }
  return fn ? fn() : IoResult<void>{};
}

// The socket address of an endpoint: exactly "127.0.0.1" or "::1", and a port.
IoResult<proc::SocketAddress> endpoint_address(const Endpoint& endpoint) {
  // Port 0 asks the system to choose a port when binding, so it can't name a listener. The hosts
  // are compared as text: "localhost" is refused although it may resolve to the same address.
  if (endpoint.port == 0) return fail(plain());
  if (endpoint.host == "127.0.0.1") return proc::SocketAddress::loopback_v4(endpoint.port);
  if (endpoint.host == "::1") return proc::SocketAddress::loopback_v6(endpoint.port);
  return fail(plain());
}

// A nonce is the canonical unpadded base64url text of exactly 32 bytes.
bool canonical_nonce(std::string_view nonce) {
  auto bytes = common::base64url_decode(nonce);
  // Encoding again rejects other spellings of the same bytes. 32 bytes are 256 bits, written as 43
  // characters of 6 bits, which leaves 2 spare bits in the last one; a nonce with those bits set
  // would not come back equal.
  return bytes && bytes->size() == 32 && common::base64url_encode(*bytes) == nonce;
}

// Sent with each handshake in this order. The size has to match the list, since a larger one would
// add empty names.
const std::array<std::string_view, 8> kCapabilities{
    "auth.loopback",  "auth.device_code", "auth.install",     "engine.status",
    "engine.install", "engine.ticket",    "profiles.managed", "automation.scoped",
};

// Where a secret is stored, with the step names that errors from opening the folder and writing
// the record carry.
struct SecretKind {
  RecordKind kind;
  HomeFolder folder;
  std::string_view folder_step;
  std::string_view record_step;
};

// Maps the caller's number to a record; an unknown number gives nullopt, which write_secret
// refuses.
std::optional<SecretKind> secret_kind(int kind) {
  switch (kind) {
    case kJournalKind: return SecretKind{RecordKind::AuthPending, HomeFolder::Cloud, "home.cloud", "record.journal"};
    case kSessionKind: return SecretKind{RecordKind::Session, HomeFolder::Cloud, "home.cloud", "record.session"};
    case kDeviceKeysKind:
      return SecretKind{RecordKind::DeviceKeys, HomeFolder::Device, "home.device", "record.device_keys"};
    default: return std::nullopt;
  }
}

}  // namespace

// Both hooks are replaced together. A call that has already copied its hook still runs the old
// one.
void install_pairing_hooks(PairingHooks installed) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(installed);
}

// Derived from the running executable rather than from an argument: "/opt/app/zelkd" gives
// "/opt/app", and "/zelkd" gives "/".
IoResult<std::string> payload_root() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fail(checked("payload.root")(IoError::last_os()));
  // readlink cuts a long path without an error, so a result that fills the buffer may be
  // incomplete. The longest path accepted is 4095 bytes.
  if (static_cast<std::size_t>(n) >= path.size()) return fail(refused("payload.root")(plain()));
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail(refused("payload.root")(plain()));
  const std::string_view name = std::string_view(path).substr(slash + 1);
  // Linux appends " (deleted)" to this link once the executable is unlinked, so a daemon whose
  // file was removed or replaced is refused here too.
  if (!common::is_valid_utf8(name) || name != kDaemonName) return fail(refused("payload.root")(plain()));
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

IoResult<SetupResult> setup(std::string_view home, Lifecycle lifecycle,
                            std::optional<registration::DowngradeConfirmation> confirmation) {
  // A daemon that holds a lease registers nothing, above all one whose lease was revoked: its
  // home's lock file may be gone, and a registration would make a fresh one and rewrite the
  // records another daemon now serves by.
  auto leased = lease::with_slot([](lease::SlotState state, std::optional<HomeLease>&) -> IoResult<void> {
    if (state != lease::SlotState::Empty) return fail(refused("setup.lease")(plain()));
    return {};
  });
  if (!leased) return fail(std::move(leased.error()));
  auto root = payload_root();
  if (!root) return fail(std::move(root.error()));
  auto done = registration::register_daemon(*root, home, lifecycle, confirmation);
  if (!done) return fail(std::move(done.error()));
  return SetupResult{std::move(done->install_id), std::move(done->registry_file),
                     std::move(done->orphaned_install_id)};
}

IoResult<RuntimeInfo> prepare(std::string_view home) {
  auto root = payload_root();
  if (!root) return fail(std::move(root.error()));
  if (auto admitted = registration::retain_admitted_daemon(*root, home); !admitted)
    return fail(std::move(admitted.error()));

  RuntimeInfo info;
  // The values are copied out under the lock because the pairing hook needs them after the slot is
  // free again.
  auto checked_lease = lease::with_slot([&](lease::SlotState state, std::optional<HomeLease>& held) -> IoResult<void> {
    if (state == lease::SlotState::Poisoned) return fail(refused("lease.state")(plain()));
    if (state == lease::SlotState::Empty) return fail(refused("lease.absent")(plain()));
    if (auto c = lease::check(*held); !c) {
      held->revoke();
      return c;
    }
    info.install_id = held->descriptor().install_id;
    info.canonical_home = held->descriptor().home;
    info.generation = held->generation();
    return {};
  });
  // A daemon that can't start must not keep the home locked. The release result is ignored so that
  // the first error is the one returned.
  if (!checked_lease) {
    (void)lease::release_process_lease();
    return fail(std::move(checked_lease.error()));
  }

  // Called outside the slot: a hook that uses a leased operation would otherwise lock the same
  // mutex twice.
  if (auto started = pairing_start(PairingStart{info.generation, info.install_id, info.canonical_home}); !started) {
    (void)lease::release_process_lease();
    return fail(checked("pairing.start")(started.error()));
  }
  return info;
}

IoResult<void> assert_current() {
  // The empty body is enough, since the frame does the checking; a failure here revokes the lease
  // like any other.
  return lease::with_lease([](HomeLease&) -> IoResult<void> { return {}; });
}

IoResult<void> verify_private(std::string_view) { return assert_current(); }

IoResult<void> publish_ready(const Endpoint& endpoint) {
  auto address = endpoint_address(endpoint);
  if (!address) return fail(checked("ready.endpoint")(address.error()));

  return lease::with_lease([&](HomeLease& held) -> IoResult<void> {
    // One publication per lease: a second endpoint is refused, and the first stays in force.
    if (held.instance()) return fail(refused("ready.published")(plain()));
    const pid_t pid = ::getpid();
    if (pid <= 0) return fail(plain());
    auto observed = proc::ObservedProcess::from_pid(pid);
    if (!observed) return fail(refused("ready.process")(plain()));
    // The socket must already be listening in this process, otherwise clients could be sent to a
    // port that belongs to another one.
    if (!observed->owns_listener(*address)) return fail(refused("ready.listener")(plain()));

    const auto& snapshot = held.snapshot();
    RuntimeInstance instance;
    instance.schema = std::string(kInstanceSchema);
    instance.install_id = held.descriptor().install_id;
    instance.generation = held.generation();
    // The pid comes from the admission snapshot and goes with the boot id and start ticks below,
    // which tell this process from a later one given the same pid.
    instance.pid = snapshot.pid;
    // The time of publication, not of the process start.
    instance.started_at = common::format_rfc3339(std::chrono::system_clock::now());
    instance.process_start = LinuxStart{snapshot.boot_id, snapshot.start_ticks};
    instance.endpoint = endpoint;
    instance.daemon_sha256 = held.payload().manifest().record().daemon.sha256;

    auto bytes = protected_files::RecordBytes::make(RecordKind::RuntimeInstance, write_record(instance));
    if (!bytes) return fail(std::move(bytes.error()));
    // Asked again just before the write, as the listener may have closed while the record was
    // built.
    if (!observed->owns_listener(*address)) return fail(refused("ready.listener")(plain()));
    if (auto w = held.home().replace_record(RecordKind::RuntimeInstance, *bytes); !w)
      return fail(checked("ready.instance")(w.error()));
    // Only after the file is written. If the write fails, the lease stays unpublished and a new
    // attempt is possible; set earlier, the next check would miss the record and revoke the lease.
    held.publish(std::move(instance));
    return {};
  });
}

IoResult<std::string> handshake(std::string_view nonce) {
  // Tested before the lease is entered, so a malformed nonce can't trigger a check or a
  // revocation.
  if (!canonical_nonce(nonce)) return fail(plain());
  std::string answer;
  auto done = lease::with_lease([&](HomeLease& held) -> IoResult<void> {
    const auto& instance = held.instance();
    // No answer is given before publish_ready has succeeded.
    if (!instance) return fail(plain());
    const auto& d = held.descriptor();
    Handshake h;
    h.protocol = std::string(kRuntimeSchema);
    h.nonce = std::string(nonce);
    h.install_id = d.install_id;
    h.generation = instance->generation;
    h.app_version = d.app_version;
    h.target = d.target;
    h.pid = instance->pid;
    h.home = d.home;
    h.daemon_sha256 = instance->daemon_sha256;
    h.auth_protocol = std::string(kAuthProtocol);
    h.engine_ticket = "zelk-launch/v1";
    h.capabilities.assign(kCapabilities.begin(), kCapabilities.end());
    h.lifecycle = d.lifecycle;
    answer = common::json::dump_compact(h.serialize());
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return answer;
}

IoResult<void> close() {
  // Pairing stops first. If that fails, the lease and the instance record stay in place and close
  // can be called again.
  if (auto stopped = pairing_close(); !stopped) return stopped;
  // The bare slot is used so that a revoked lease can still be closed; the lease frame would
  // refuse it.
  return lease::with_slot([](lease::SlotState state, std::optional<HomeLease>& held) -> IoResult<void> {
    if (state == lease::SlotState::Poisoned) return fail(plain());
    if (state == lease::SlotState::Empty) return {};
    // The record is removed while the home's lock is still held, and by generation, so that it is
    // this run's own record. The lease is dropped even if the removal fails, and that error is
    // returned afterwards.
    auto removed = held->home().remove_owned_instance(held->generation());
    held.reset();
    if (!removed) return fail(std::move(removed.error()));
    return {};
  });
}

IoResult<std::optional<common::SecretString>> read_journal() {
  std::optional<common::SecretString> out;
  auto done = lease::with_lease([&](HomeLease& held) -> IoResult<void> {
    auto cloud = ProtectedHome::open_named(held.descriptor().home, HomeFolder::Cloud);
    if (!cloud) return fail(checked("home.cloud")(cloud.error()));
    auto bytes = cloud->read_record(RecordKind::AuthPending);
    if (!bytes) return fail(checked("record.journal")(bytes.error()));
    // A missing journal is a success with an empty result, distinct from a failed read.
    if (!*bytes) return {};
    if (!common::is_valid_utf8((*bytes)->view())) return fail(plain());
    out.emplace((*bytes)->view());
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return out;
}

IoResult<void> write_secret(int kind, common::SecretString text) {
  auto which = secret_kind(kind);
  // An unknown kind is refused before the lease is checked.
  if (!which) return fail(plain());
  return lease::with_lease([&](HomeLease& held) -> IoResult<void> {
    auto folder = ProtectedHome::open_named(held.descriptor().home, which->folder);
    if (!folder) return fail(checked(which->folder_step)(folder.error()));
    // Accepts from 1 byte up to and including the record's bound; an empty text is an error, not a
    // way to delete the record.
    if (text.empty() || text.size() > protected_files::record_bound(which->kind))
      return fail(checked(which->record_step)(IoError::fixed(ErrorKind::InvalidInput, "protected record bounds")));
    if (auto w = folder->replace_record(which->kind, text.bytes()); !w) return fail(checked(which->record_step)(w.error()));
    return {};
  });
}

IoResult<void> write_token(common::SecretString text) {
  text.clear();
  return fail(plain());
}

}  // namespace zelk::bridge::runtime
