#include "core/registration/admission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/autostart/authority.hpp"
#include "core/errors/runtime_error.hpp"
#include "core/proc/process.hpp"
#include "core/proc/snapshot.hpp"
#include "core/registration/registration.hpp"
#include "core/runtime/lease.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::registration {

namespace {

using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using runtime_error::checked;
using runtime_error::refused;

constexpr std::string_view kMarkerPrefix = "--zelk-internal=";
constexpr std::size_t kCmdlineLimit = 1 << 20;

// Whether the home's instance record names another process that is still running as a daemon of
// this payload: the recorded pid, observed from /proc, with the recorded start and an image whose
// SHA-256 is the payload's daemon. A record that does not read, a process that has exited or was
// replaced by another under its pid, or any other image proves nothing and admits.
IoResult<bool> live_daemon_recorded(const installed_files::VerifiedInstalledPayload& payload,
                                    const ProtectedHome& home) {
  auto bytes = home.read_record(protected_files::RecordKind::RuntimeInstance);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return false;
  auto instance = read_record<RuntimeInstance>((*bytes)->view());
  if (!instance || instance->pid == 0 || instance->pid == static_cast<std::uint32_t>(::getpid())) return false;
  auto observed = proc::ObservedProcess::from_pid(instance->pid);
  if (!observed) return false;
  const auto& identity = observed->identity();
  if (!identity.matches_start(instance->process_start)) return false;
  return common::hex_encode(identity.image_digest) == payload.manifest().record().daemon.sha256;
}

}  // namespace

bool lifecycle_arguments_match(Lifecycle lifecycle, std::span<const std::string> arguments) {
  std::optional<Lifecycle> marked;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!common::is_valid_utf8(a)) return false;
    if (a.size() < kMarkerPrefix.size() || !a.starts_with(kMarkerPrefix)) continue;
    if (marked) return false;
    if (a == "--zelk-internal=manual-start-v1") marked = Lifecycle::manual;
    else if (a == "--zelk-internal=service-start-v1" || a == "--zelk-internal=persistent-start-v1")
      marked = Lifecycle::persistent;
    else
      return false;
  }
  if (!marked) return lifecycle != Lifecycle::persistent;
  return *marked == lifecycle;
}

IoResult<std::vector<std::string>> own_arguments() {
  auto fd = common::open_at(AT_FDCWD, "/proc/self/cmdline", O_RDONLY);
  if (!fd) return fail(IoError::from_code(fd.error()));
  auto bytes = common::read_all(fd->get(), kCmdlineLimit);
  if (!bytes) return fail(IoError::from_code(bytes.error()));
  std::vector<std::string> out;
  std::string current;
  for (auto b : *bytes) {
    if (b == 0) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

IoResult<RuntimeDescriptor> reread_admitted_descriptor_after_lock(
    const installed_files::VerifiedInstalledPayload& payload, const ProtectedHome& home,
    std::span<const std::uint8_t> earlier) {
  auto stored = read_descriptor(home);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(refusal());
  auto now = (*stored)->bytes.bytes();
  if (now.size() != earlier.size() || !std::equal(now.begin(), now.end(), earlier.begin())) return fail(refusal());
  if (auto e = exact_current_binding((*stored)->descriptor, payload, home.path()); !e) return fail(std::move(e.error()));
  return std::move((*stored)->descriptor);
}

IoResult<void> retain_admitted_daemon(std::string_view payload_root, std::string_view home_path) {
  auto payload = installed_files::verify_role(payload_root, installed_files::PayloadRole::Daemon);
  if (!payload) return fail(refused("admit.payload")(payload.error()));
  if (auto c = payload->assert_current(); !c) return fail(refused("admit.payload")(c.error()));

  auto home = ProtectedHome::open_named(home_path, HomeFolder::Local);
  if (!home) return fail(refused("admit.home")(home.error()));

  auto stored = read_descriptor(*home);
  if (!stored) return fail(checked("admit.descriptor")(stored.error()));
  if (!*stored) return fail(refused("admit.descriptor")(refusal()));
  const RuntimeDescriptor& s = (*stored)->descriptor;

  if (auto b = current_static_binding(s, *payload, home_path); !b) return fail(checked("admit.binding")(b.error()));
  if (auto b = not_newer_than_installed(s.app_version, payload->version()); !b)
    return fail(checked("admit.binding")(b.error()));
  if (auto b = exact_current_binding(s, *payload, home_path); !b) return fail(checked("admit.binding")(b.error()));

  // Looked at before the lock as well, so that a refused daemon does not leave a fresh lock file
  // in place of the one that was removed; the look under the lock below is the one that decides.
  auto serving = live_daemon_recorded(*payload, *home);
  if (!serving) return fail(checked("admit.instance")(serving.error()));
  if (*serving) return fail(refused("admit.instance")(refusal()));

  auto lock_file = home->open_lock();
  if (!lock_file) return fail(refused("admit.lock")(lock_file.error()));
  auto lock = protected_files::HeldLock::acquire(std::move(*lock_file));
  if (!lock) return fail(refused("admit.lock")(lock.error()));

  auto d = reread_admitted_descriptor_after_lock(*payload, *home, (*stored)->bytes.bytes());
  if (!d) return fail(checked("admit.descriptor")(d.error()));
  if (auto c = payload->assert_current(); !c) return fail(refused("admit.payload")(c.error()));

  // The lock proves the home free only while its file is the one every daemon locked: once it was
  // removed, a daemon still serving is known only by its instance record.
  auto live = live_daemon_recorded(*payload, *home);
  if (!live) return fail(checked("admit.instance")(live.error()));
  if (*live) return fail(refused("admit.instance")(refusal()));

  auto arguments = own_arguments();
  if (!arguments || !lifecycle_arguments_match(d->lifecycle, *arguments))
    return fail(refused("admit.lifecycle")(refusal()));

  if (d->lifecycle == Lifecycle::persistent) {
    autostart::RegistrationAuthority authority{payload->daemon_path(), &*payload, std::string(home_path),
                                               std::string(home_path), *d, true};
    if (auto a = autostart::assert_configured(authority); !a) return fail(checked("admit.autostart")(a.error()));
  }

  auto snapshot = proc::ProcessSnapshot::capture();
  if (!snapshot) return fail(refused("admit.process")(snapshot.error()));
  if (auto c = payload->assert_current(); !c) return fail(refused("admit.payload")(c.error()));

  auto lease = lease::HomeLease::from_admitted(std::move(*d), std::move(*payload), std::move(*home), std::move(*lock),
                                               std::move(*snapshot));
  if (!lease) return fail(checked("admit.lease")(lease.error()));
  if (auto r = lease::retain_admitted_for_process(std::move(*lease)); !r) return fail(checked("admit.lease")(r.error()));
  return {};
}

}  // namespace zelk::bridge::registration
