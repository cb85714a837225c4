/*
 * Runs the user's systemd manager through a child process and builds the autostart steps from it.
 * Each manager request goes through UserManager::command, which checks the runtime folder, spawns
 * the program with a small fixed environment and hands both pipes to collect, which reads them
 * under one deadline. The checks then compare the printed text with the binding, and apply,
 * configured and replace_for_upgrade combine those checks with the file steps of unit_file.hpp.
 * Order matters there: a written or removed unit needs a daemon-reload before the manager's
 * answers describe it. The first error ends a sequence, and the steps already done are not rolled
 * back.
 */
#include "core/autostart/user_manager.hpp"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelk/common/clock.hpp"
#include "zelk/common/text.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::autostart {

namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";

IoError unavailable(ErrorKind kind) { return IoError::fixed(kind, kUserSystemdUnavailable); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec keeps these ends out of other programs the process starts; the child gets its
// copies through dup2 instead. Non-blocking mode lets collect read after a poll without hanging if
// no data is there after all.
IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(IoError::last_os());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The user's runtime folder, checked, and the bus inside it.
IoResult<std::string> runtime_dir() {
  const std::string path = "/run/user/" + std::to_string(::geteuid());
  auto dir = unit_dir(path, false);
  if (!dir) return fail(dir.error());
  auto st = common::stat_fd(dir->get());
  if (!st) return fail(IoError::from_code(st.error()));
  // The walk only rules out write access for group and others, so a 0755 folder would pass it.
  // Here the mode must be exactly 0700, with no special bits.
  if ((st->st_mode & 07777) != 0700) return fail(binding_refusal());
  // The status is taken without following a link, so a symbolic link named "bus" fails the socket
  // test even when it points at a real socket.
  auto bus = common::stat_at_nofollow(dir->get(), "bus");
  if (!bus) return fail(IoError::from_code(bus.error()));
  if (!S_ISSOCK(bus->st_mode) || bus->st_uid != ::geteuid()) return fail(binding_refusal());
  return path;
}

struct Finished {
  int status = 0;
  std::string output;
  bool too_long = false;
};

// Reads both pipes until they end and the child has exited, or the bound passes.
IoResult<Finished> collect(pid_t pid, UniqueFd out, UniqueFd err, std::chrono::milliseconds bound) {
  const auto& clock = common::system_monotonic_clock();
  const auto deadline = clock.now() + bound;
  // If the kernel gives no process handle, the call returns -1 and pidfd stays invalid. The loop
  // then falls back to short waits with waitpid instead of failing.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Finished done;
  bool exited = false;
  std::array<char, 16384> buffer;
  // All three must be finished: output can still sit in a pipe after the exit, and a child can
  // close its pipes long before it exits.
  while (out.valid() || err.valid() || !exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    // A run that never ends is a run that failed.
    if (left.count() <= 0) return fail(unavailable(ErrorKind::Other));
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    auto add = [&](const UniqueFd& fd) {
      if (fd.valid()) fds[n++] = pollfd{fd.get(), POLLIN, 0};
    };
    add(out);
    add(err);
    const bool watch_exit = !exited && pidfd.valid();
    if (watch_exit) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    // Without a process handle the exit is looked for now and then.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), pidfd.valid() ? left.count() : 20));
    // With 30000 ms left this sleeps up to 30000 ms when pidfd is valid, since an exit wakes it,
    // but only 20 ms without one. An interrupted poll returns -1, skips the reads below and goes
    // round again with a freshly computed wait.
    int rc = ::poll(fds.data(), n, wait_ms);
    if (rc < 0 && errno != EINTR) return fail(IoError::last_os());
    for (nfds_t i = 0; i < n && rc > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (watch_exit && fds[i].fd == pidfd.get()) continue;
      UniqueFd& which = fds[i].fd == out.get() ? out : err;
      const ssize_t got = ::read(which.get(), buffer.data(), buffer.size());
      if (got > 0) {
        if (&which == &out) {
          // One byte more than the bound is kept, so that exactly 65536 bytes pass and 65537 are
          // seen as too long. With 65000 bytes held, room is 537: a read of 16384 adds 537 and
          // sets too_long. Later reads find room 0 and are dropped, but the pipe is still drained
          // so that the child can finish.
          const std::size_t room = kManagerOutputBound + 1 - std::min(done.output.size(), kManagerOutputBound + 1);
          done.output.append(buffer.data(), std::min(static_cast<std::size_t>(got), room));
          if (static_cast<std::size_t>(got) > room || done.output.size() > kManagerOutputBound) done.too_long = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a real read error closes this pipe and takes it out of the next poll.
        // EAGAIN and EINTR leave it open for another round.
        which.reset();
      }
    }
    if (!exited) {
      int status = 0;
      // This asks without blocking and returns 0 while the child still runs. Once it returns pid
      // the child is reaped, so exited keeps the loop from waiting for it a second time.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        done.status = status;
      } else if (w < 0 && errno != EINTR) {
        return fail(IoError::last_os());
      }
    }
  }
  return done;
}

// Splits on Unicode white space; a run of it yields no empty words, so "/a  /b\n" gives "/a" and
// "/b". Bytes that do not decode are kept as part of the current word rather than dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  while (!text.empty()) {
    auto step = common::decode_utf8_step(text);
    if (step.valid && common::is_white_space(step.value)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The text before the last slash: "/a/b" gives "/a" and "/b" gives "/". A path with no slash or
// with a trailing one has no usable parent and gives nothing. No file is looked at.
std::optional<std::string> parent_text(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// With --value the manager prints the bare value without "Name=", but still ends it with a
// newline, which is why the callers trim before they compare.
IoResult<std::string> show(const UserManager& manager, const std::string& unit, std::string_view property) {
  return manager.command({"show", unit, "--property=" + std::string(property), "--value"});
}

}  // namespace

IoResult<std::string> UserManager::command(const std::vector<std::string>& arguments) const {
  const uid_t me = ::geteuid();
  if (me == 0) return fail(IoError::fixed(ErrorKind::Unsupported, kAutostartUnavailable));
  auto run_dir = runtime_dir();
  if (!run_dir) return fail(run_dir.error());
  auto home = account_home();
  if (!home) return fail(home.error());

  std::vector<std::string> argv_text{kSystemctl, "--user"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  auto argv = common::argument_pointers(argv_text);
  std::array<std::string, 3> env_text{"XDG_RUNTIME_DIR=" + *run_dir,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + *run_dir + "/bus", "HOME=" + *home};
  // These pointers borrow the strings of env_text, which must stay unchanged until the spawn. The
  // list replaces the whole environment, so none of this process's own variables reach the child.
  std::array<char*, 4> envp{env_text[0].data(), env_text[1].data(), env_text[2].data(), nullptr};

  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry close-on-exec, so they survive into the program. They
  // must come before the closefrom action below, which closes the originals.
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a run past the bound is ended with everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals are inherited through exec. The empty mask and the default
  // handling of SIGPIPE and SIGCHLD give the child a normal start whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kSystemctl, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its own write ends before collect runs. While they are open the pipes
  // have no end of file, and each run would last until the bound.
  out->write.reset();
  err->write.reset();
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (spawned != 0) return fail(IoError::fixed(ErrorKind::Unsupported, kUserSystemdUnavailable));

  auto done = collect(pid, std::move(out->read), std::move(err->read), bound);
  if (!done) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // The killed child still has to be waited for, or it would stay behind as a zombie. The loop
    // repeats only when a signal interrupts the wait.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(done.error());
  }
  // A child ended by a signal, a non-zero exit code and output over the bound all count as the
  // same failure, so a truncated output is not handed to a caller.
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0 || done->too_long)
    return fail(unavailable(ErrorKind::Other));
  return std::move(done->output);
}

IoResult<void> UserManager::run(const std::vector<std::string>& arguments) const {
  auto out = command(arguments);
  if (!out) return fail(out.error());
  return {};
}

const UserManager& real_user_manager() {
  static const UserManager manager;
  return manager;
}

IoResult<void> manager_available(std::string_view unit_path, const UserManager& manager) {
  auto output = manager.command({"show", "--property=UnitPath", "--value"});
  if (!output) return fail(output.error());
  auto parent = parent_text(unit_path);
  if (!common::is_valid_utf8(*output) || !parent || !common::is_valid_utf8(*parent)) return fail(binding_refusal());
  // The folder is compared as plain text with each listed path. Another spelling of the same
  // folder, such as one with a trailing slash, does not match.
  for (const auto& piece : words(*output))
    if (piece == *parent) return {};
  return fail(binding_refusal());
}

IoResult<void> no_overrides(const AutostartBinding& binding, const UserManager& manager) {
  auto names = show(manager, binding.unit_name, "Names");
  if (!names) return fail(names.error());
  // Names lists the unit together with its aliases, separated by spaces, so an alias makes the
  // text differ from the single expected name.
  if (!common::is_valid_utf8(*names) || common::trim_white_space(*names) != binding.unit_name)
    return fail(binding_refusal());
  auto drop_ins = show(manager, binding.unit_name, "DropInPaths");
  if (!drop_ins) return fail(drop_ins.error());
  // Anything but white space here is the path of a drop-in, which could change the unit without
  // touching its file.
  if (drop_ins->find_first_not_of("\t\n\f\r ") != std::string::npos) return fail(binding_refusal());
  auto fragment = show(manager, binding.unit_name, "FragmentPath");
  if (!fragment) return fail(fragment.error());
  if (!common::is_valid_utf8(*fragment) || common::trim_white_space(*fragment) != binding.unit_path)
    return fail(binding_refusal());
  return {};
}

IoResult<void> apply(const AutostartBinding& binding, bool disable, const UserManager& manager) {
  auto text = body(binding);
  if (!text) return fail(text.error());
  if (auto m = manager_available(binding.unit_path, manager); !m) return m;
  // An absent link is accepted at this point. A link that points elsewhere is an error, and it
  // stops both directions before a file is changed.
  if (auto l = validate_enabled_link(binding, false); !l) return fail(l.error());

  if (!disable) {
    // Without a prior text, a file that differs from ours is refused and not replaced. One that
    // already matches is left alone, so enabling twice works.
    if (auto w = write_exact_or_prior(binding.unit_path, *text, std::nullopt); !w) return w;
    // The reload has to come before no_overrides, because the manager answers from what it has
    // loaded and may not know the new file yet.
    if (auto r = manager.run({"daemon-reload"}); !r) return r;
    if (auto o = no_overrides(binding, manager); !o) return o;
    if (auto e = manager.run({"enable", binding.unit_name}); !e) return e;
    auto link = validate_enabled_link(binding, true);
    if (!link) return fail(link.error());
    return {};
  }

  // The directory handle is kept for the check, the removal and the sync, so all three act on the
  // same folder even if the path is changed meanwhile. A missing folder means there is nothing to
  // disable.
  auto parent = unit_parent(binding.unit_path, false);
  if (!parent) {
    if (parent.error().kind() == ErrorKind::NotFound) return {};
    return fail(parent.error());
  }
  auto present = validate_existing_at(parent->first.get(), parent->second, *text);
  if (!present) return fail(present.error());
  if (*present) {
    if (auto o = no_overrides(binding, manager); !o) return o;
    // Disabling comes while the unit file still exists, because systemctl works from that file. It
    // removes the enable link but does not stop a daemon that is running.
    if (auto d = manager.run({"disable", binding.unit_name}); !d) return d;
    if (auto u = remove_at(parent->first.get(), parent->second); !u) return u;
    // The removal is a change to the directory, so it is the directory that is synced to make it
    // last through a power loss.
    if (auto s = common::fsync_retry(parent->first.get()); !s) return fail(IoError::from_code(s.error()));
    return manager.run({"daemon-reload"});
  }
  // With no unit file, a remaining enable link is refused rather than reported as a finished
  // disable.
  auto link = validate_enabled_link(binding, false);
  if (!link) return fail(link.error());
  if (*link) return fail(binding_refusal());
  return {};
}

IoResult<void> configured(const AutostartBinding& binding, const UserManager& manager) {
  // A unit for such a program path is never loaded by systemd, whatever the file holds.
  if (!program_path_usable(binding.executable)) return fail(binding_refusal());
  auto text = body(binding);
  if (!text) return fail(text.error());
  // The file is compared first, so a missing or different unit is refused without starting a
  // process. Nothing in this function changes a file or the manager's state.
  auto present = validate_existing(binding.unit_path, *text);
  if (!present) return fail(present.error());
  if (!*present) return fail(binding_refusal());
  if (auto m = manager_available(binding.unit_path, manager); !m) return m;
  if (auto l = validate_enabled_link(binding, true); !l) return fail(l.error());
  return no_overrides(binding, manager);
}

// Both bindings must name the same unit. The enable link refers to the unit by its path, not its
// content, so it stays valid and no second enable is needed.
IoResult<void> replace_for_upgrade(const AutostartBinding& current, const AutostartBinding& next,
                                   const UserManager& manager) {
  if (auto m = manager_available(current.unit_path, manager); !m) return m;
  if (auto l = validate_enabled_link(current, true); !l) return fail(l.error());
  if (auto o = no_overrides(current, manager); !o) return o;
  auto current_text = body(current);
  if (!current_text) return fail(current_text.error());
  // Both texts are built before the write, so a path in next that cannot be escaped fails while
  // the old unit is still in place.
  auto next_text = body(next);
  if (!next_text) return fail(next_text.error());
  // The file may hold the current text, which is replaced, or already the next text, which is left
  // as it is. A call repeated after a stop between write and reload can therefore go through.
  if (auto w = write_exact_or_prior(next.unit_path, *next_text, *current_text); !w) return w;
  if (auto r = manager.run({"daemon-reload"}); !r) return r;
  return configured(next, manager);
}

}  // namespace zelk::bridge::autostart
