#include "daemon/data_folder_change.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "core/registration/home_move.hpp"
#include "daemon/paths.hpp"
#include "device/files.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Component-wise: `inner` begins with every component of `outer` (and is not equal to it).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  std::vector<std::string> a;
  std::vector<std::string> b;
  for (const auto& c : inner) if (!c.empty() && c != ".") a.push_back(c.string());
  for (const auto& c : outer) if (!c.empty() && c != ".") b.push_back(c.string());
  if (a.size() <= b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin());
}

// Where a folder really is: its nearest existing ancestor with links resolved, and the rest as
// written with "." and ".." taken lexically.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

std::string os_text(int err) { return common::os_error_text(err); }

struct DirCloser {
  void operator()(DIR* d) const { if (d) ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The entries of a folder (not through a link), or the operating-system error.
std::expected<std::vector<std::string>, std::string> list(const fs::path& folder) {
  auto fd = common::open_dir_nofollow(folder);
  if (!fd) return std::unexpected(common::error_text(fd.error()));
  Dir dir(::fdopendir(fd->get()));
  if (!dir) return std::unexpected(os_text(errno));
  fd->release();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(os_text(errno));
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

std::expected<std::uint64_t, std::string> copy_file(const fs::path& source, const fs::path& destination,
                                                    mode_t mode) {
  auto fail = [&](const std::string& why) {
    return std::unexpected("cannot copy " + source.string() + " to " + destination.string() + ": " + why);
  };
  auto in = common::open_read_nofollow(AT_FDCWD, source);
  if (!in) return fail(common::error_text(in.error()));
  auto out = common::open_at(AT_FDCWD, destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return fail(common::error_text(out.error()));
  std::uint64_t total = 0;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_text(errno));
    if (n == 0) break;
    if (auto written = common::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return fail(common::error_text(written.error()));
    total += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(out->get(), mode & 07777) != 0) return fail(os_text(errno));
  return total;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whether an entry of the folder being copied stays behind: its name and whether it is a folder.
using LeftOut = bool (*)(std::string_view name, bool is_folder);

// `leave_out` applies to the entries of `source` itself, not to those further down.
std::expected<std::uint64_t, std::string> copy_tree_guarded(const fs::path& source, const fs::path& destination,
                                                            const std::optional<Identity>& guard,
                                                            LeftOut leave_out = nullptr) {
  auto meta = common::stat_at_nofollow(AT_FDCWD, source);
  if (!meta) return std::unexpected(source.string() + ": " + common::error_text(meta.error()));
  if (S_ISLNK(meta->st_mode)) return 0;
  if (S_ISREG(meta->st_mode)) return copy_file(source, destination, meta->st_mode);
  if (!S_ISDIR(meta->st_mode)) return 0;  // devices, sockets and pipes are not data
  // The destination reached again from inside the source (a bind mount, say) is not copied.
  if (guard && meta->st_dev == guard->dev && meta->st_ino == guard->ino) return 0;
  if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + destination.string() + ": " + os_text(errno));
  auto names = list(source);
  if (!names) return std::unexpected(source.string() + ": " + names.error());
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    if (leave_out) {
      auto entry = common::stat_at_nofollow(AT_FDCWD, source / name);
      if (!entry) return std::unexpected(common::error_text(entry.error()));
      if (leave_out(common::to_utf8_lossy(name), S_ISDIR(entry->st_mode))) continue;
    }
    auto copied = copy_tree_guarded(source / name, destination / name, guard);
    if (!copied) return copied;
    total += *copied;
  }
  return total;
}

std::optional<Identity> identity_of(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The runtime home's `local` folder holds only records bound to the folder they were made for
// (the registration naming its path, the instance record, the lease lock); carried to another
// folder they would make the daemon refuse it as registered elsewhere.
bool left_out(std::string_view name, bool is_folder) {
  if (is_folder) return name == "logs" || name == "local";
  return name == "zelkd.token" || name == "zelk.db-shm" || name == "zelk.db-wal" || name == "zelkd.pid";
}

// The data folder's "device" folder holds the daemon's device pin and keys, and, in the default
// data folder, the app's own device store beside them. The store never moves with the data folder
// (the app keeps reading it where it is, and the daemon never reads it), so only the daemon's
// files go along: a copy of the session, the install record or the app's keys left in the new
// folder would outlive every sign-out, and one carried back would overwrite the store.
bool app_device_store_file(std::string_view name, bool is_folder) {
  return !is_folder && device::is_device_store_file(name);
}

// The new folder's own mode is made 0700 (it was checked to be empty or new).
std::expected<void, std::string> make_private(const fs::path& folder) {
  auto fd = common::open_dir_nofollow(folder);
  if (!fd) return std::unexpected(common::error_text(fd.error()));
  if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(os_text(errno));
  return {};
}

// The folder is a home of the same installation as the current one (its registration names it,
// or its own record carries the same install id): the data was there before.
bool was_home_of_this_data(const fs::path& current, const fs::path& target) {
  auto plan = bridge::registration::plan_home_move(current.string(), target.string());
  return plan && plan->target_was_home;
}

// The runtime files a stopped daemon may have left in a folder the data returns to: an old
// journal beside the copied database would be replayed onto it.
std::expected<void, std::string> remove_stale_runtime_files(const fs::path& target) {
  auto fd = common::open_dir_nofollow(target);
  if (!fd) return std::unexpected("cannot read " + target.string() + ": " + common::error_text(fd.error()));
  for (const char* name : {"zelkd.token", "zelk.db-shm", "zelk.db-wal", "zelkd.pid"}) {
    struct stat st{};
    if (::fstatat(fd->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(fd->get(), name, 0) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove " + (target / name).string() + ": " + os_text(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> registration_can_follow(const fs::path& current, const fs::path& target) {
  using bridge::registration::HomeMove;
  auto plan = bridge::registration::plan_home_move(current.string(), target.string());
  if (!plan)
    return std::unexpected("the background service cannot be registered for " + target.string() + ": " +
                           plan.error().text() + "; the data folder was not changed");
  switch (plan->move) {
    case HomeMove::Persistent:
      return std::unexpected("the background service starts with your session from " + current.string() +
                             "; turn that off first, then change the folder");
    case HomeMove::Elsewhere:
      return std::unexpected(std::string("the background service is registered for another folder; "
                                         "the data folder was not changed"));
    default:
      return {};
  }
}

std::expected<void, std::string> move_registration(const fs::path& current, const fs::path& target) {
  auto moved = bridge::registration::move_home_registration(current.string(), target.string());
  if (!moved)
    return std::unexpected("the background service's registration could not be moved to " + target.string() + ": " +
                           moved.error().text() + "; the data folder was not changed");
  return {};
}

std::expected<fs::path, std::string> check_new_data_folder(settings::HomeSource source, const fs::path& current,
                                                           std::string_view new_dir) {
  if (source == settings::HomeSource::Env) return std::unexpected(std::string(ZELK_HOME_REFUSAL));
  const std::string_view trimmed = common::trim_white_space(new_dir);
  if (trimmed.empty()) return std::unexpected(std::string("choose a folder first"));
  const fs::path target{std::string(trimmed)};
  if (!trimmed.starts_with('/')) return std::unexpected(std::string("the new data folder must be an absolute path"));
  const fs::path real_target = resolved(target);
  const fs::path real_current = resolved(current);
  if (settings::same_path(target, current) || settings::same_path(real_target, real_current))
    return std::unexpected(std::string("that is already the data folder"));
  if (strictly_inside(target, current) || strictly_inside(real_target, real_current))
    return std::unexpected(std::string("the new data folder cannot be inside the current one"));
  if (strictly_inside(current, target) || strictly_inside(real_current, real_target))
    return std::unexpected(std::string("the new data folder cannot contain the current one"));

  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return std::unexpected(target.string() + " is a file, not a folder");
    // The folder this data came from may be chosen again although its old data is still there.
    if (S_ISDIR(st.st_mode) && was_home_of_this_data(current, target)) return target;
    if (S_ISDIR(st.st_mode)) {
      Dir dir(::opendir(target.c_str()));
      if (!dir) return std::unexpected("cannot read " + target.string() + ": " + os_text(errno));
      while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
          if (errno != 0) return std::unexpected(target.string() + " is not empty; choose an empty or new folder");
          break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return std::unexpected(target.string() + " is not empty; choose an empty or new folder");
      }
    }
  }
  return target;
}

std::expected<std::uint64_t, std::string> copy_tree(const fs::path& source, const fs::path& destination) {
  return copy_tree_guarded(source, destination, identity_of(destination));
}

std::expected<std::uint64_t, std::string> copy_data_folder(const fs::path& current, const fs::path& target, bool copy) {
  if (auto secured = secure_home(target); !secured)
    return std::unexpected("cannot create " + target.string() + ": " + common::error_text(secured.error()));
  if (!copy) return 0;
  if (auto done = make_private(target); !done) return std::unexpected("cannot create " + target.string() + ": " + done.error());
  if (auto cleared = remove_stale_runtime_files(target); !cleared) return std::unexpected(std::move(cleared.error()));
  const auto guard = identity_of(target);
  auto names = list(current);
  if (!names) return std::unexpected("cannot read " + current.string() + ": " + names.error());
  std::uint64_t total = 0;
  for (const auto& raw : *names) {
    auto meta = common::stat_at_nofollow(AT_FDCWD, current / raw);
    if (!meta) return std::unexpected(common::error_text(meta.error()));
    const std::string name = common::to_utf8_lossy(raw);
    if (left_out(name, S_ISDIR(meta->st_mode))) continue;
    auto copied = copy_tree_guarded(current / raw, target / raw, guard,
                                    name == "device" ? app_device_store_file : nullptr);
    if (!copied) return copied;
    total += *copied;
  }
  return total;
}

std::uint64_t data_dir_usage_walk(const fs::path& folder) {
  std::vector<fs::path> stack{folder};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const fs::path next = std::move(stack.back());
    stack.pop_back();
    auto fd = common::open_dir_nofollow(next);
    if (!fd) continue;
    const int dirfd = fd->get();
    Dir dir(::fdopendir(dirfd));
    if (!dir) continue;
    fd->release();
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
      else if (S_ISDIR(st.st_mode)) stack.push_back(next / std::string(name));
    }
  }
  return total;
}

boost::asio::awaitable<std::expected<DaemonStatus, std::string>> change_home(Supervisor& supervisor, fs::path target,
                                                                             bool copy, ChangeHooks hooks) {
  using Result = std::expected<DaemonStatus, std::string>;
  auto permit = co_await supervisor.operation_lock().lock();
  {
    const auto now = supervisor.snapshot();
    if (!now.has_child && (now.status.state == DaemonState::Running || now.status.code == "daemon.untrusted"))
      co_return Result(std::unexpected(std::string("the daemon was not started by this app; stop it first, then change the folder")));
  }
  // Where the account's registration cannot follow the data, the daemon would be refused on the
  // new folder: the change stops here, before anything is stopped or copied.
  {
    const fs::path from = supervisor.home();
    std::function<std::expected<void, std::string>()> check = [&] { return registration_can_follow(from, target); };
    std::expected<void, std::string> follows;
    try {
      follows = co_await supervisor.env().runtime->run_blocking(check);
    } catch (const std::exception& e) {
      co_return Result(std::unexpected("copy task failed: " + std::string(e.what())));
    }
    if (!follows) co_return Result(std::unexpected(std::move(follows.error())));
  }
  co_await supervisor.stop_supervised();
  if (supervisor.snapshot().has_child)
    co_return Result(std::unexpected(std::string("the supervised daemon could not be stopped; the data folder was not changed")));
  co_await supervisor.env().clock->sleep(300ms);

  const fs::path current = supervisor.home();
  std::expected<std::uint64_t, std::string> copied;
  // A named job: g++ 12 may destroy a closure made inside an awaited expression twice.
  // The registration moves once the data is in place, so a failed copy leaves it on the old folder.
  std::function<std::expected<std::uint64_t, std::string>()> job = [&]() -> std::expected<std::uint64_t, std::string> {
    auto copied = copy_data_folder(current, target, copy);
    if (!copied) return copied;
    if (auto moved = move_registration(current, target); !moved) return std::unexpected(std::move(moved.error()));
    return copied;
  };
  try {
    copied = co_await supervisor.env().runtime->run_blocking(job);
  } catch (const std::exception& e) {
    co_return Result(std::unexpected("copy task failed: " + std::string(e.what())));
  }
  if (!copied) {
    co_await supervisor.start();
    co_return Result(std::unexpected(std::move(copied.error())));
  }
  if (hooks.store_setting) {
    if (auto stored = hooks.store_setting(target); !stored) {
      // The data stays where it was, and so must the registration the daemon starts from (were
      // that to fail, the start below reports the daemon's refusal).
      std::function<std::expected<void, std::string>()> back = [&] { return move_registration(target, current); };
      try {
        (void)co_await supervisor.env().runtime->run_blocking(back);
      } catch (const std::exception&) {
      }
      co_await supervisor.start();
      co_return Result(std::unexpected(std::move(stored.error())));
    }
  }
  if (hooks.before_switch) hooks.before_switch();
  supervisor.set_home(target, settings::HomeSource::Setting);
  co_return co_await supervisor.start();
}

}  // namespace zelk::desktop::daemon
