#include "core/registration/home_move.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors/runtime_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/registration/registration.hpp"

namespace zelk::bridge::registration {
namespace {

using protected_files::HeldLock;
using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;

template <class T>
IoResult<T> refuse() {
  return fail(refusal());
}

// What the registry's descriptor says of a move from `from` to `to`.
HomeMove judge(const std::optional<StoredDescriptor>& registered, std::string_view from, std::string_view to) {
  if (!registered) return HomeMove::Unregistered;
  const RuntimeDescriptor& d = registered->descriptor;
  if (d.home == to) return HomeMove::AlreadyThere;
  if (d.home != from) return HomeMove::Elsewhere;
  return d.lifecycle == Lifecycle::persistent ? HomeMove::Persistent : HomeMove::Follows;
}

// The registry home opened at `local`, or nothing when it does not exist yet.
IoResult<std::optional<ProtectedHome>> open_registry(const std::string& registry) {
  auto r = ProtectedHome::open_named(registry, HomeFolder::Local);
  if (!r) {
    if (r.error().kind() == ErrorKind::NotFound) return std::optional<ProtectedHome>();
    return fail(std::move(r.error()));
  }
  return std::optional<ProtectedHome>(std::move(*r));
}

// Both folders as clean paths, the account's registry home, and that home opened at `local`
// (nothing when it does not exist yet).
struct Homes {
  std::string from;
  std::string to;
  std::string registry;
  std::optional<ProtectedHome> registry_home;
};

IoResult<Homes> open_homes(std::string_view from_path, std::string_view to_path) {
  auto from = canonical_path(from_path);
  if (!from) return fail(std::move(from.error()));
  auto to = canonical_path(to_path);
  if (!to) return fail(std::move(to.error()));
  auto registry = protected_files::default_registry_home();
  if (!registry) return fail(std::move(registry.error()));
  auto r = open_registry(*registry);
  if (!r) return fail(std::move(r.error()));
  return Homes{std::move(*from), std::move(*to), std::move(*registry), std::move(*r)};
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

}  // namespace

IoResult<HomeMovePlan> plan_home_move(std::string_view from_path, std::string_view to_path) {
  auto homes = open_homes(from_path, to_path);
  if (!homes) return fail(std::move(homes.error()));
  const auto& [from, to, registry, r] = *homes;
  HomeMovePlan plan;
  if (!r) return plan;
  auto registered = read_descriptor(*r);
  if (!registered) return fail(std::move(registered.error()));
  plan.move = judge(*registered, from, to);
  if (!*registered) return plan;
  if (to == registry) {
    plan.target_was_home = true;
  } else if (auto target = ProtectedHome::open_named(to, HomeFolder::Local)) {
    auto own = read_descriptor(*target);
    plan.target_was_home = own && *own && (**own).descriptor.install_id == (**registered).descriptor.install_id;
  }
  return plan;
}

IoResult<HomeMove> move_home_registration(std::string_view from_path, std::string_view to_path) {
  auto homes = open_homes(from_path, to_path);
  if (!homes) return fail(std::move(homes.error()));
  auto& [from, to, registry, r] = *homes;
  if (!r) return HomeMove::Unregistered;
  auto target = ProtectedHome::open_or_create_setup(to);
  if (!target) return fail(runtime_error::refused("home.setup")(target.error()));
  // The old home has no `local` folder when no daemon ever set it up; then nothing can hold it.
  auto source = ProtectedHome::open_named(from, HomeFolder::Local);

  // Every home's lock once, in ascending (device, inode) order, none waited for.
  std::vector<std::pair<FileId, protected_files::UniqueFd>> files;
  auto add = [&files](const ProtectedHome& home) -> IoResult<void> {
    auto fd = home.open_lock();
    if (!fd) return refuse<void>();
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return refuse<void>();
    const FileId id{st.st_dev, st.st_ino};
    for (const auto& [seen, _] : files)
      if (seen == id) return {};
    files.emplace_back(id, std::move(*fd));
    return {};
  };
  if (source) {
    if (auto added = add(*source); !added) return fail(std::move(added.error()));
  }
  if (auto added = add(*target); !added) return fail(std::move(added.error()));
  if (auto added = add(*r); !added) return fail(std::move(added.error()));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HeldLock> held;
  for (auto& [id, fd] : files) {
    auto lock = HeldLock::acquire(std::move(fd));
    if (!lock) return refuse<HomeMove>();  // the locks taken so far are released on return
    held.push_back(std::move(*lock));
  }

  // Decided again under the locks: only these records are trusted.
  auto registered = read_descriptor(*r);
  if (!registered) return fail(std::move(registered.error()));
  const HomeMove move = judge(*registered, from, to);
  if (move == HomeMove::Persistent || move == HomeMove::Elsewhere) return refuse<HomeMove>();
  if (move != HomeMove::Follows) return move;
  RuntimeDescriptor moved = (**registered).descriptor;
  moved.home = to;
  auto bytes = encode(moved);
  if (!bytes) return fail(std::move(bytes.error()));
  // The new folder's copy first: a registry left naming the old folder keeps that one usable.
  if (!target->replace_record(RecordKind::Runtime, *bytes)) return refuse<HomeMove>();
  if (registry != to && !r->replace_record(RecordKind::Runtime, *bytes)) return refuse<HomeMove>();
  return move;
}

}  // namespace zelk::bridge::registration
