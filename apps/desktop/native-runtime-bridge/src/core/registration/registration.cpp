/*
 * Builds, checks and stores the runtime descriptor that ties an installed payload to one home.
 * register_daemon drives the whole sequence: it verifies the payload, consults the registry's
 * record, opens and locks both homes, reads their records under the locks and settles the one
 * descriptor to write. A persistent home's autostart unit is moved next, and last the same bytes
 * go into both homes. Many failures collapse into one refusal, while a downgrade, a home
 * registered elsewhere and the set-up and read steps report errors of their own.
 */
#include "core/registration/registration.hpp"

#include <sys/stat.h>

#include "core/autostart/authority.hpp"
#include "core/errors/runtime_error.hpp"
#include "core/proc/snapshot.hpp"
#include "core/version/runtime_version.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::bridge::registration {

namespace {

using installed_files::VerifiedInstalledPayload;
using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;

constexpr std::string_view kManifestName = "runtime-manifest.json";

template <class T = void>
IoResult<T> refuse() {
  return fail(refusal());
}

// Looks at characters alone: 1 to 64 printable ASCII ones, without space or slashes, so
// `1.4.0-rc1` passes and `1/4` does not. Whether the text parses as a version is left to
// intended_descriptor.
bool version_text_ok(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The registered version comes first, as in `2.1.0 2.0.3`. One that passed version_text_ok holds
// no space, so the first space ends it.
std::string downgrade_detail(std::string_view registered, std::string_view installed) {
  std::string detail(registered);
  detail += ' ';
  detail += installed;
  return detail;
}

IoError downgrade_refused(std::string_view registered, std::string_view installed) {
  return runtime_error::named(RuntimeErrorCode::DowngradeRefused, downgrade_detail(registered, installed));
}

// Device and inode together identify a lock file whatever path led to it, and their order is the
// order in which lock_homes takes the locks.
struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

IoResult<FileId> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os());
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

IoError refusal() { return IoError::fixed(ErrorKind::PermissionDenied, kRegistrationUnavailable); }

// ---- descriptor rules ----------------------------------------------------------------------

bool is_lower_v4_uuid(std::string_view text) { return common::is_uuid_v4_text(text); }

// Judges the spelling without touching the file system and returns the text unchanged. `/` and
// `/srv/z` pass; `srv/z`, `/srv//z` and `/srv/../z` are refused, and so is `/srv/z/`, whose part
// after the last slash is empty. With a single accepted spelling per sequence of names, homes can
// be compared as plain strings.
IoResult<std::string> clean_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return refuse<std::string>();
  if (text == "/") return std::string(text);
  std::string_view rest = text.substr(1);
  while (true) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return refuse<std::string>();
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return std::string(text);
}

// Canonical in spelling alone: this adds the UTF-8 test to clean_path and resolves no links.
IoResult<std::string> canonical_path(std::string_view path) {
  if (!common::is_valid_utf8(path)) return refuse<std::string>();
  return clean_path(path);
}

// Judges the descriptor by itself, with no payload or home to compare. decode runs it on what was
// read and encode on what will be written, so neither lets a malformed record through.
IoResult<void> validate_syntax(const RuntimeDescriptor& d) {
  if (d.schema != kRuntimeSchema) return refuse();
  if (!is_lower_v4_uuid(d.install_id)) return refuse();
  if (!version_text_ok(d.app_version)) return refuse();
  if (d.target != "linux-x64" && d.target != "windows-x64") return refuse();
  if (!common::is_hex_text(d.manifest_sha256, 64, common::HexCase::lower)) return refuse();
  if (d.protocol != kRuntimeSchema) return refuse();
  if (d.auth_protocol != kAuthProtocol) return refuse();
  if (auto m = clean_path(d.manifest_path); !m) return fail(std::move(m.error()));
  // register_daemon cuts the last component off this path to find the registered payload's folder,
  // so it has to be the manifest's name.
  if (last_component(d.manifest_path) != kManifestName) return refuse();
  if (auto h = clean_path(d.home); !h) return fail(std::move(h.error()));
  return {};
}

IoResult<RuntimeDescriptor> decode(std::span<const std::uint8_t> bytes) {
  auto read = read_record<RuntimeDescriptor>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) return refuse<RuntimeDescriptor>();
  if (auto v = validate_syntax(*read); !v) return fail(std::move(v.error()));
  return std::move(*read);
}

IoResult<protected_files::RecordBytes> encode(const RuntimeDescriptor& descriptor) {
  if (auto v = validate_syntax(descriptor); !v) return fail(std::move(v.error()));
  std::string text;
  text.reserve(128);
  text += write_record(descriptor);
  return protected_files::RecordBytes::make(RecordKind::Runtime, text);
}

std::string_view target_text(const VerifiedInstalledPayload& payload) {
  return payload.manifest().record().target == manifest::Target::linux_x64 ? "linux-x64" : "windows-x64";
}

// Builds the descriptor this payload would register for the home. The payload cannot supply the
// install id and lifecycle, so the caller does; passing an existing record's own values makes
// those two match, and comparing the results then tests the other fields.
IoResult<RuntimeDescriptor> expected(const VerifiedInstalledPayload& payload, std::string_view home,
                                     std::string_view install_id, Lifecycle lifecycle) {
  if (!payload.assert_current()) return refuse<RuntimeDescriptor>();
  auto manifest_path = canonical_path(join(payload.root_path(), kManifestName));
  if (!manifest_path) return fail(std::move(manifest_path.error()));
  auto canonical_home = canonical_path(home);
  if (!canonical_home) return fail(std::move(canonical_home.error()));
  const auto& m = payload.manifest().record();
  RuntimeDescriptor d;
  d.schema = std::string(kRuntimeSchema);
  d.install_id = std::string(install_id);
  d.app_version = m.app_version;
  d.target = std::string(target_text(payload));
  d.manifest_path = std::move(*manifest_path);
  d.manifest_sha256 = payload.manifest_sha256();
  d.home = std::move(*canonical_home);
  d.protocol = m.protocol;
  d.auth_protocol = m.auth_protocol;
  d.lifecycle = lifecycle;
  if (auto v = validate_syntax(d); !v) return fail(std::move(v.error()));
  return d;
}

// Covers what has to stay the same across an upgrade: home, target and protocols. Version,
// manifest path and manifest hash are left out, so an older payload's record can pass here and
// still fail exact_current_binding.
IoResult<void> current_static_binding(const RuntimeDescriptor& d, const VerifiedInstalledPayload& payload,
                                      std::string_view home) {
  if (auto v = validate_syntax(d); !v) return v;
  auto canonical_home = canonical_path(home);
  if (!canonical_home) return fail(std::move(canonical_home.error()));
  // A different home has its own error, which lets the caller tell it from a record that does not
  // fit for another reason.
  if (d.home != *canonical_home) return fail(runtime_error::named(RuntimeErrorCode::HomeRegisteredElsewhere));
  const auto& m = payload.manifest().record();
  if (d.target != target_text(payload) || d.protocol != m.protocol || d.auth_protocol != m.auth_protocol)
    return refuse();
  return {};
}

IoResult<void> exact_current_binding(const RuntimeDescriptor& d, const VerifiedInstalledPayload& payload,
                                     std::string_view home) {
  if (auto s = current_static_binding(d, payload, home); !s) return s;
  auto e = expected(payload, home, d.install_id, d.lifecycle);
  if (!e) return fail(std::move(e.error()));
  if (!(*e == d)) return refuse();
  return {};
}

IoResult<void> not_newer_than_installed(std::string_view registered, std::string_view installed) {
  if (runtime_version::is_downgrade(registered, installed)) return fail(downgrade_refused(registered, installed));
  return {};
}

// Leaves out the version, manifest path, manifest hash and lifecycle, which an upgrade or a
// lifecycle change rewrites. Two records that match here can be copies of one registration with
// just one of them updated.
bool same_stable_identity(const RuntimeDescriptor& a, const RuntimeDescriptor& b) {
  return a.install_id == b.install_id && a.home == b.home && a.target == b.target && a.protocol == b.protocol &&
         a.auth_protocol == b.auth_protocol;
}

// ---- registration steps --------------------------------------------------------------------

IoResult<std::optional<StoredDescriptor>> read_descriptor(const ProtectedHome& home) {
  // Three outcomes stay apart: a failed read is an error naming its step, a missing record is a
  // success holding nothing, and a record that does not decode is refused. A first registration
  // depends on the second not being an error.
  auto bytes = home.read_record(RecordKind::Runtime);
  if (!bytes) return fail(runtime_error::refused("descriptor.read")(bytes.error()));
  if (!*bytes) return std::optional<StoredDescriptor>{};
  auto d = decode((*bytes)->bytes());
  if (!d) return fail(std::move(d.error()));  // the bytes are wiped as they go out of scope
  // The raw bytes go along with the decoded form so that registered_home can compare a later read
  // byte for byte.
  return std::optional<StoredDescriptor>(StoredDescriptor{std::move(*d), std::move(**bytes)});
}

// Returns with both homes locked or with neither, since a lock already taken is released on a
// failed return.
IoResult<LockedHomes> lock_homes(const ProtectedHome& a, const ProtectedHome& b) {
  auto fa = a.open_lock();
  if (!fa) return refuse<LockedHomes>();
  auto fb = b.open_lock();
  if (!fb) return refuse<LockedHomes>();
  auto ia = file_id(fa->get());
  auto ib = file_id(fb->get());
  if (!ia || !ib) return refuse<LockedHomes>();

  LockedHomes out;
  // When the home is itself the registry home, both descriptors lead to one file. It is locked
  // once, because a second lock on it could conflict with the first, and `same` tells
  // register_daemon to write a single record.
  if (*ia == *ib) {
    fb->reset();
    auto held = protected_files::HeldLock::acquire(std::move(*fa));
    if (!held) return refuse<LockedHomes>();
    out.locks.push_back(std::move(*held));
    out.same = true;
    return out;
  }
  auto first = std::move(*fa);
  auto second = std::move(*fb);
  // Locks are taken in ascending order whatever the order of the arguments: given (8, 120) and (8,
  // 45), the second file is locked first. move_home_registration sorts the same way, so two
  // processes cannot each take the lock the other wants next.
  if (*ib < *ia) std::swap(first, second);
  auto h1 = protected_files::HeldLock::acquire(std::move(first));
  if (!h1) return refuse<LockedHomes>();
  auto h2 = protected_files::HeldLock::acquire(std::move(second));
  if (!h2) return refuse<LockedHomes>();  // h1 is released as it goes out of scope
  out.locks.push_back(std::move(*h1));
  out.locks.push_back(std::move(*h2));
  return out;
}

// A persistent record in either home wins over the request. Without one, a request for persistent
// is refused, because with_registered is what records that lifecycle, after it has applied the
// unit. In the remaining cases an existing record decides, the home's before the registry's, so
// `requested` counts just for a first registration.
IoResult<Lifecycle> setup_lifecycle(Lifecycle requested, const RuntimeDescriptor* a, const RuntimeDescriptor* b) {
  if ((a && a->lifecycle == Lifecycle::persistent) || (b && b->lifecycle == Lifecycle::persistent))
    return Lifecycle::persistent;
  if (requested == Lifecycle::persistent) return refuse<Lifecycle>();
  if (a) return a->lifecycle;
  if (b) return b->lifecycle;
  return requested;
}

// Settles the descriptor that both homes will hold, from the home's record `a` and the registry's
// record `b`, either of which may be null. Each record present must first fit this home and
// platform, then its version must be acceptable, and last the records are reconciled with each
// other and with what the payload expects.
IoResult<RuntimeDescriptor> intended_descriptor(const RuntimeDescriptor* a, const RuntimeDescriptor* b,
                                                const VerifiedInstalledPayload& payload, std::string_view home,
                                                Lifecycle lifecycle,
                                                const std::optional<DowngradeConfirmation>& confirmation) {
  for (const RuntimeDescriptor* d : {a, b}) {
    if (!d) continue;
    if (auto s = current_static_binding(*d, payload, home); !s) return fail(std::move(s.error()));
  }

  const std::string& installed = payload.version();
  bool confirmed = false;
  if (a || b) {
    std::string registered;
    // A downgrade is judged against the newer of the two records. With 2.0.0 in the home, 2.2.0 in
    // the registry and 2.1.0 installed, `registered` becomes 2.2.0 and this counts as a downgrade,
    // which the home's record alone would not show.
    if (a && b && runtime_version::is_downgrade(b->app_version, a->app_version)) registered = b->app_version;
    else registered = a ? a->app_version : b->app_version;
    if (runtime_version::is_downgrade(registered, installed)) {
      // A confirmation covers the exact pair it names: one given for 2.2.0 to 2.1.0 does not help
      // once the record says 2.3.0.
      if (!confirmation || confirmation->registered != registered || confirmation->installed != installed)
        return fail(downgrade_refused(registered, installed));
      confirmed = true;
    }
  }

  for (const RuntimeDescriptor* d : {a, b}) {
    if (!d) continue;
    const std::string& v = d->app_version;
    // Even a confirmed downgrade needs versions that parse. Without confirmation, a version that
    // is neither acceptable nor a downgrade gets the plain refusal, as there is no downgrade to
    // report.
    if (confirmed) {
      if (!runtime_version::parse(v)) return refuse<RuntimeDescriptor>();
    } else if (!runtime_version::is_non_downgrade(v, installed)) {
      if (runtime_version::is_downgrade(v, installed)) return fail(downgrade_refused(v, installed));
      return refuse<RuntimeDescriptor>();
    }
  }

  if (!a && !b) {
    // A first registration gets a new id; expected validates the finished descriptor, so an id
    // that is not a lower-case v4 UUID would be refused there.
    auto id = proc::random_generation();
    if (!id) return refuse<RuntimeDescriptor>();
    return expected(payload, home, *id, lifecycle);
  }
  // A lone record has to equal the expected descriptor in full. Set-up can thus restore a missing
  // copy, but it does not change the version from one record.
  if (!a || !b) {
    const RuntimeDescriptor& x = a ? *a : *b;
    auto e = expected(payload, home, x.install_id, lifecycle);
    if (!e) return e;
    if (!(x == *e)) return refuse<RuntimeDescriptor>();
    return e;
  }
  if (!same_stable_identity(*a, *b)) return refuse<RuntimeDescriptor>();
  auto e = expected(payload, home, a->install_id, lifecycle);
  if (!e) return e;
  // Equal records are the ordinary upgrade, both still holding the old version. One that already
  // equals the target is what a run stopped between its two writes leaves behind. Records that
  // differ from each other and from the target pass just with a confirmed downgrade.
  if (*a == *b || *a == *e || *b == *e || confirmed) return e;
  return refuse<RuntimeDescriptor>();
}

// Each failure on the way, from a missing folder to a malformed id, gives nothing instead of an
// error, so this lookup cannot stop a registration.
std::optional<std::string> previous_install_id(std::string_view home) {
  auto cloud = ProtectedHome::open_named(home, HomeFolder::Cloud);
  if (!cloud) return std::nullopt;
  auto bytes = cloud->read_record(RecordKind::AuthPending);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = common::json::read_value((*bytes)->view());
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("install_id");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  if (!is_lower_v4_uuid(id)) return std::nullopt;
  return id;
}

IoResult<RegistrationResult> register_daemon(std::string_view payload_root, std::string_view home,
                                             Lifecycle requested,
                                             const std::optional<DowngradeConfirmation>& confirmation) {
  // 1-3: the payload this process runs, and the account's registry home.
  auto payload = installed_files::verify_role(payload_root, installed_files::PayloadRole::Daemon);
  if (!payload) return refuse<RegistrationResult>();
  auto registry = protected_files::default_registry_home();
  if (!registry) return refuse<RegistrationResult>();
  if (!payload->assert_current()) return refuse<RegistrationResult>();

  // 4: a registry home that names another home refuses before anything is created.
  {
    auto r = ProtectedHome::open_named(*registry, HomeFolder::Local);
    // A missing registry home is left to the set-up further down. Another failure runs set-up on
    // it now and opens it once more, so that its record can be read before the requested home is
    // created.
    if (!r && r.error().kind() != ErrorKind::NotFound) {
      auto created = ProtectedHome::open_or_create_setup(*registry);
      if (!created) return fail(runtime_error::refused("home.setup")(created.error()));
      r = ProtectedHome::open_named(*registry, HomeFolder::Local);
      if (!r) return fail(runtime_error::refused("home.setup")(r.error()));
    }
    if (r) {
      auto existing = read_descriptor(*r);
      if (!existing) return fail(std::move(existing.error()));
      if (*existing) {
        // Just the static part is compared, because this record may belong to the older payload
        // that this run replaces.
        if (auto s = current_static_binding((*existing)->descriptor, *payload, home); !s)
          return fail(std::move(s.error()));
      }
    }
  }

  // 5-7: both homes opened for set-up and locked.
  auto h = ProtectedHome::open_or_create_setup(home);
  if (!h) return fail(runtime_error::refused("home.setup")(h.error()));
  auto r = ProtectedHome::open_or_create_setup(*registry);
  if (!r) return fail(runtime_error::refused("home.setup")(r.error()));
  // The locks last until the function returns, which covers the reads, the unit's move and both
  // writes.
  auto locks = lock_homes(*h, *r);
  if (!locks) return fail(std::move(locks.error()));

  // 8-13: the records read again under the locks decide what is written.
  if (!payload->assert_current()) return refuse<RegistrationResult>();
  auto a = read_descriptor(*h);
  if (!a) return fail(std::move(a.error()));
  auto b = read_descriptor(*r);
  if (!b) return fail(std::move(b.error()));
  // These point into `a` and `b`, with null for a missing record, so both have to stay in place
  // while the pointers are used.
  const RuntimeDescriptor* pa = *a ? &(*a)->descriptor : nullptr;
  const RuntimeDescriptor* pb = *b ? &(*b)->descriptor : nullptr;
  const bool was_persistent =
      (pa && pa->lifecycle == Lifecycle::persistent) || (pb && pb->lifecycle == Lifecycle::persistent);
  auto lifecycle = setup_lifecycle(requested, pa, pb);
  if (!lifecycle) return fail(std::move(lifecycle.error()));
  auto d = intended_descriptor(pa, pb, *payload, home, *lifecycle, confirmation);
  if (!d) return fail(std::move(d.error()));

  std::optional<std::string> orphaned;
  // With no record in either home the install id is new, so a different id found in the home came
  // from earlier use. It is reported to the caller, not reused.
  if (!pa && !pb) {
    orphaned = previous_install_id(home);
    if (orphaned && *orphaned == d->install_id) orphaned.reset();
  }

  // 14: a persistent home keeps its autostart unit, moved to this payload.
  if (was_persistent) {
    // Picks the record to move the unit from, preferring one that differs from the new descriptor.
    // If the home already holds the new one and the registry the old one, `x` is the registry's;
    // if both are up to date, the home's serves.
    const RuntimeDescriptor* x = nullptr;
    const ProtectedHome* found_in = nullptr;
    if (pa && !(*pa == *d)) x = pa, found_in = &*h;
    else if (pb && !(*pb == *d)) x = pb, found_in = &*r;
    else if (pa) x = pa, found_in = &*h;
    if (!x) return refuse<RegistrationResult>();
    if (x->lifecycle != Lifecycle::persistent) return refuse<RegistrationResult>();
    auto slash = x->manifest_path.rfind('/');
    if (slash == std::string::npos) return refuse<RegistrationResult>();
    // `/opt/z/runtime-manifest.json` gives `/opt/z`. A manifest directly under the root has its
    // slash at 0, where substr would give an empty path.
    const std::string old_root = slash == 0 ? "/" : x->manifest_path.substr(0, slash);
    auto old_payload = installed_files::verify_daemon_launch(old_root);
    // The old payload can vouch for the unit just if it still verifies and fits its own record
    // exactly; otherwise the other branch takes over.
    if (old_payload && exact_current_binding(*x, *old_payload, home)) {
      autostart::RegistrationAuthority authority{old_payload->daemon_path(), &*old_payload, std::string(home),
                                                 found_in->path(), *x, true};
      if (auto moved = autostart::replace_for_upgrade(authority, *payload); !moved)
        return fail(std::move(moved.error()));
    } else if (auto moved = autostart::replace_unproven_for_upgrade(*x, home, *payload); !moved) {
      // A package upgrade removed or replaced the registered payload's folder: the unit, exactly as
      // it was written for that folder, moves on the authority of this verified payload alone.
      return fail(std::move(moved.error()));
    }
  }

  // 15-18: the same bytes into the home and, unless it is the same home, the registry.
  if (!payload->assert_current()) return refuse<RegistrationResult>();
  auto bytes = encode(*d);
  if (!bytes) return fail(std::move(bytes.error()));
  // The home is written first. If the registry's write fails, the home already holds the target
  // descriptor, and intended_descriptor accepts that state when the same payload registers again.
  if (!h->replace_record(RecordKind::Runtime, *bytes)) return refuse<RegistrationResult>();
  if (!locks->same && !r->replace_record(RecordKind::Runtime, *bytes)) return refuse<RegistrationResult>();

  return RegistrationResult{d->install_id, join(join(*registry, "local"), "runtime.json"), std::move(orphaned)};
}

}  // namespace zelk::bridge::registration
