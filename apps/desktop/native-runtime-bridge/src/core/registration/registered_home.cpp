/*
 * Proves that a home is registered to the running payload, then answers or changes its autostart
 * state on that proof. registered_home checks the home's record against the payload, compares it
 * with the registry home's record and reads both again; its result keeps the payload, both homes
 * and any locks alive. with_registered asks for the locks and holds them through the unit change
 * and the record writes, while the two server calls go through the same check without locks.
 */
#include "core/registration/registered_home.hpp"

#include "core/runtime/runtime.hpp"

namespace zelk::bridge::registration {

namespace {

using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;

bool same_bytes(const StoredDescriptor& a, const std::optional<StoredDescriptor>& b) {
  return b && a.bytes.view() == b->bytes.view();
}

// Compares path components instead of text, so spellings that split into the same names count as
// one home.
bool same_path(std::string_view a, std::string_view b) {
  return protected_files::components(a).names == protected_files::components(b).names;
}

}  // namespace

// The result points into this object's payload, so this object has to outlive it. The last value
// tells autostart whether the home locks are held: false after a check without `requested`, true
// after one with it.
autostart::RegistrationAuthority RegisteredHome::authority() const {
  return autostart::RegistrationAuthority{payload.daemon_path(), &payload, home.path(), home.path(), descriptor(),
                                          locks.has_value()};
}

IoResult<std::unique_ptr<RegisteredHome>> registered_home(std::string_view home_text,
                                                          std::optional<Lifecycle> requested) {
  // 1-4: this installation, the home and its descriptor.
  auto root = runtime::payload_root();
  if (!root) return fail(root.error());
  auto payload = installed_files::verify_role(*root, installed_files::PayloadRole::Daemon);
  if (!payload) return fail(payload.error());
  auto home = ProtectedHome::open_named(home_text, HomeFolder::Local);
  if (!home) return fail(home.error());
  auto a = read_descriptor(*home);
  if (!a) return fail(a.error());
  if (!*a) return fail(refusal());
  const RuntimeDescriptor& da = (*a)->descriptor;
  if (auto s = current_static_binding(da, *payload, home_text); !s) return fail(s.error());
  // Runs before the exact comparison so that a record newer than the payload is reported as a
  // downgrade with both versions, not as the plain refusal.
  if (auto n = not_newer_than_installed(da.app_version, payload->version()); !n) return fail(n.error());
  if (auto e = exact_current_binding(da, *payload, home_text); !e) return fail(e.error());

  // 5-6: the registry home must agree.
  auto registry_path = protected_files::default_registry_home();
  if (!registry_path) return fail(registry_path.error());
  auto registry = ProtectedHome::open_named(*registry_path, HomeFolder::Local);
  if (!registry) return fail(registry.error());
  auto b = read_descriptor(*registry);
  if (!b) return fail(b.error());
  if (!*b) return fail(refusal());
  const RuntimeDescriptor& db = (*b)->descriptor;
  // Differing records pass just for a caller that names a lifecycle. The registry's copy must then
  // fit the payload exactly too, and with the same install id the lifecycle is the one difference
  // left. One copy must already hold the requested value: with persistent requested, a manual
  // registry beside a persistent home passes.
  if (!(da == db)) {
    if (!requested) return fail(refusal());
    if (auto e = exact_current_binding(db, *payload, home_text); !e) return fail(e.error());
    if (!same_stable_identity(da, db) || (da.lifecycle != *requested && db.lifecycle != *requested))
      return fail(refusal());
  }

  // 7-8: locked where the records will be written, then both read again.
  std::optional<LockedHomes> locks;
  if (requested) {
    auto held = lock_homes(*home, *registry);
    if (!held) return fail(held.error());
    locks = std::move(*held);
  }
  // The checks above ran before any lock was taken, so they hold for the current records just if
  // the bytes are unchanged.
  auto a2 = read_descriptor(*home);
  if (!a2) return fail(a2.error());
  if (!same_bytes(**a, *a2)) return fail(refusal());
  auto b2 = read_descriptor(*registry);
  if (!b2) return fail(b2.error());
  if (!same_bytes(**b, *b2)) return fail(refusal());

  // 9: the authority holds.
  auto proven = std::unique_ptr<RegisteredHome>(new RegisteredHome{std::move(*payload), std::move(*home),
                                                                   std::move(*registry), std::move(**a),
                                                                   std::move(locks)});
  if (auto c = autostart::assert_current(proven->authority()); !c) return fail(c.error());
  return proven;
}

IoResult<void> with_registered(std::string_view home, Lifecycle requested, bool windows, bool disable,
                               const autostart::UserManager& manager) {
  auto proven = registered_home(home, requested);
  if (!proven) return fail(proven.error());
  const auto authority = (*proven)->authority();
  // The unit changes before the records, so a failure here leaves both records as they were.
  // `proven` stays alive to the end of the function, and with it the locks and the payload the
  // authority points to.
  if (auto applied = autostart::apply(authority, windows, disable, manager); !applied) return fail(applied.error());

  RuntimeDescriptor next = (*proven)->descriptor();
  if (!disable) next.lifecycle = Lifecycle::persistent;
  else if (next.lifecycle == Lifecycle::persistent) next.lifecycle = Lifecycle::manual;
  auto bytes = encode(next);
  if (!bytes) return fail(bytes.error());
  // The home is written first. If the registry's write then fails, the two differ in lifecycle
  // alone, which registered_home accepts when the same change is asked for again.
  if (auto w = (*proven)->home.replace_record(RecordKind::Runtime, *bytes); !w) return w;
  if (!same_path((*proven)->registry.path(), (*proven)->home.path()))
    return (*proven)->registry.replace_record(RecordKind::Runtime, *bytes);
  return {};
}

// Passes no lifecycle, so no lock is taken and the two records have to be equal.
IoResult<autostart::ServerStatus> server_status(std::string_view home) {
  auto proven = registered_home(home);
  if (!proven) return fail(proven.error());
  return autostart::server_status((*proven)->authority());
}

IoResult<autostart::ServerInstructions> server_instructions(std::string_view home) {
  auto proven = registered_home(home);
  if (!proven) return fail(proven.error());
  return autostart::server_instructions((*proven)->authority());
}

}  // namespace zelk::bridge::registration
