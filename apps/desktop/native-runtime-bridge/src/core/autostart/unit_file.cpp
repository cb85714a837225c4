/*
 * Builds the systemd user unit for a daemon and reads, writes and checks it on disk. make_binding
 * fixes the names and paths, body() renders the one accepted text, and the validate and write
 * functions compare files with that text byte for byte. Paths are walked from the root one folder
 * at a time, and later steps use the open folder and a bare name instead of the full path. A file
 * that differs from what is expected is refused and not overwritten.
 */
#include "core/autostart/unit_file.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home/protected_home.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::autostart {

namespace {

// systemd keeps the links of units enabled for default.target in this folder; the name goes with
// the WantedBy line in body().
constexpr std::string_view kWantsDir = "default.target.wants";
constexpr std::size_t kPasswdBuffer = 16384;
constexpr std::size_t kLinkBuffer = 4096;

IoError from_code(const std::error_code& ec) { return IoError::from_code(ec); }

// The names of an absolute path: "." and empty parts dropped, ".." refused.
IoResult<std::vector<std::string_view>> walk_names(std::string_view path) {
  auto parts = protected_files::components(path);
  // A path without a single name, such as "/", is refused as well.
  if (!parts.absolute || parts.has_parent_ref || parts.names.empty()) return fail(binding_refusal());
  return std::move(parts.names);
}

// The last component and what precedes it, the way a path's parent is taken: trailing
// separators and "." parts do not count as components.
std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // After trimming, "/a/b/" yields "/a" and "b", "/b" yields "/" and "b", and a text without a
  // slash yields nothing.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto parent = path.substr(0, slash);
  if (parent.empty()) parent = "/";
  return std::pair{std::string(parent), std::string(name)};
}

// Applied to each folder on the way. Group or others must not be able to write to it: 0755 passes,
// while 0775 leaves 020 and is refused, as is a world-writable folder with the sticky bit.
IoResult<void> check_walked(int fd, bool last) {
  auto st = common::stat_fd(fd);
  if (!st) return fail(from_code(st.error()));
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st->st_mode) || (st->st_mode & 022) != 0) return fail(binding_refusal());
  // Folders on the way may belong to root or the user, as "/" and "/home" usually belong to root;
  // the last one must be the user's own.
  if (last ? st->st_uid != me : (st->st_uid != 0 && st->st_uid != me)) return fail(binding_refusal());
  return {};
}

}  // namespace

IoError binding_refusal() { return IoError::fixed(ErrorKind::InvalidData, kBindingRefusal); }

// The id goes into the unit's file name and its Description line; with only hex digits and dashes
// it can bring in neither a slash nor a line break.
bool install_id_rule_holds(std::string_view id) noexcept {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (!hex && !(dash_slot && c == '-')) return false;
  }
  return true;
}

// Touches no unit file. The path depends on the environment at the time of the call, so bindings
// made under different XDG_CONFIG_HOME values point to different files.
IoResult<AutostartBinding> make_binding(std::string_view install_id, std::string_view home,
                                        std::string_view executable) {
  if (!install_id_rule_holds(install_id) || home.empty() || home.front() != '/' || executable.empty() ||
      executable.front() != '/' || !split_parent(executable))
    return fail(binding_refusal());
  auto dir = user_unit_dir();
  if (!dir) return fail(dir.error());
  AutostartBinding b;
  b.install_id = std::string(install_id);
  b.home = std::string(home);
  b.executable = std::string(executable);
  b.unit_name = "zelkd-" + b.install_id + ".service";
  b.unit_path = *dir + "/" + b.unit_name;
  return b;
}

// Taken from the account database for the effective user; the HOME variable plays no part.
IoResult<std::string> account_home() {
  std::array<char, kPasswdBuffer> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return fail(binding_refusal());
  std::string_view dir(found->pw_dir);
  if (!account_home_rule_holds(dir)) return fail(binding_refusal());
  return std::string(dir);
}

bool account_home_rule_holds(std::string_view dir) noexcept {
  return common::is_valid_utf8(dir) && !dir.empty() && dir.front() == '/';
}

IoResult<std::string> user_unit_dir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, but a relative one is refused and does not fall back to the
  // account's home.
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
    if (base.front() != '/') return fail(binding_refusal());
  } else {
    auto home = account_home();
    if (!home) return fail(home.error());
    base = *home + (home->back() == '/' ? "" : "/") + ".config";
  }
  // The tests for a final slash avoid doubled ones: "/home/u" leads to
  // "/home/u/.config/systemd/user", and a home of "/" to "/.config/systemd/user".
  return base + (base.back() == '/' ? "" : "/") + "systemd/user";
}

IoResult<void> program_path_usable(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The unsigned type matters: where char is signed, the bytes of non-ASCII UTF-8 would be
  // negative and pass for control bytes.
  for (unsigned char c : path) {
    const bool control = c < 0x20 || c == 0x7f;
    if (!control && c != '\'' && c != '"' && c != '\\') continue;
    // The two digits are the high and low half of the byte: a newline, 10, gives 0 and a, so the
    // message says "the control byte 0x0a"; a double quote is shown itself, followed by (0x22).
    std::string named = "0x";
    named += kHex[c >> 4];
    named += kHex[c & 15];
    if (!control) named = std::string("\"") + static_cast<char>(c) + "\" (" + named + ")";
    else named = "the control byte " + named;
    return fail(IoError::other(ErrorKind::InvalidData,
                               "the daemon's path holds " + named + ", which systemd refuses in the program a unit starts"));
  }
  return {};
}

// Works byte by byte, so a space becomes "\x20" and a two-byte character becomes two escapes. "$"
// is doubled in an argument but written as "\x24" in the program. unescape_program in
// authority.cpp reverses the program form and must follow any change here.
IoResult<std::string> unit_escape(std::string_view path, UnitWord word) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      !common::is_valid_utf8(path))
    return fail(binding_refusal());
  if (word == UnitWord::Program) {
    if (auto usable = program_path_usable(path); !usable) return fail(std::move(usable.error()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == ':' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == '$' && word == UnitWord::Argument) {
      // An escaped "\x24" would come back as "$" before variables are expanded.
      out += "$$";
    } else if (c == '%') {
      // Likewise "\x25" would come back as "%" before specifiers are resolved.
      out += "%%";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// This text is how a unit is recognised as ours. Changing any line of it means that units already
// on disk no longer match and are refused, unless the caller supplies their old text as `prior`.
IoResult<std::string> body(const AutostartBinding& binding) {
  auto executable = unit_escape(binding.executable, UnitWord::Program);
  if (!executable) return fail(executable.error());
  auto home = unit_escape(binding.home, UnitWord::Argument);
  if (!home) return fail(home.error());
  std::string text;
  text.reserve(320 + executable->size() + home->size());
  text += "[Unit]\n";
  text += "Description=Zelk daemon " + binding.install_id + "\n";
  text += "StartLimitIntervalSec=60\n";
  text += "StartLimitBurst=3\n";
  text += "\n";
  text += "[Service]\n";
  // authority.cpp searches for this exact line with kExecPrefix and kExecArguments; keep the three
  // in step.
  text += "ExecStart=" + *executable + " --zelk-internal=persistent-start-v1 --home " + *home + "\n";
  text += "UMask=0077\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=default.target\n";
  return text;
}

IoResult<std::string> c_name(std::string_view name) {
  // The system calls stop at the first NUL, so a name with one inside would refer to a different,
  // shorter name.
  if (name.find('\0') != std::string_view::npos) return fail(binding_refusal());
  return std::string(name);
}

// Returns the open last folder. Each folder is opened relative to the one before and checked
// before the walk goes deeper, so a symbolic link on the way is not followed.
IoResult<UniqueFd> unit_dir(std::string_view path, bool create) {
  auto names = walk_names(path);
  if (!names) return fail(names.error());
  auto current = protected_files::open_root();
  if (!current) return fail(current.error());
  for (std::size_t i = 0; i < names->size(); ++i) {
    auto name = c_name((*names)[i]);
    if (!name) return fail(name.error());
    auto next = common::open_dir_nofollow(current->get(), *name);
    if (!next) {
      if (!create || next.error() != std::errc::no_such_file_or_directory) return fail(from_code(next.error()));
      // EEXIST is accepted because another process may have made the folder in between; it is
      // opened and checked like any other.
      if (::mkdirat(current->get(), name->c_str(), 0700) != 0 && errno != EEXIST) return fail(IoError::last_os());
      next = common::open_dir_nofollow(current->get(), *name);
      if (!next) return fail(from_code(next.error()));
    }
    // Newly made folders go through the same check as existing ones; the second argument marks the
    // last name.
    if (auto v = check_walked(next->get(), i + 1 == names->size()); !v) return fail(v.error());
    *current = std::move(*next);
  }
  return std::move(*current);
}

// The caller gets the folder already open together with the bare name, so all later steps act on
// that same folder even if its path is renamed.
IoResult<std::pair<UniqueFd, std::string>> unit_parent(std::string_view path, bool create) {
  auto split = split_parent(path);
  if (!split) return fail(binding_refusal());
  auto dir = unit_dir(split->first, create);
  if (!dir) return fail(dir.error());
  return std::pair{std::move(*dir), std::move(split->second)};
}

// There are three outcomes: false when no such file exists, true when it is exactly `expected`
// with the right owner and mode, and an error for anything else. Callers rely on a foreign file
// being an error and not false.
IoResult<bool> validate_existing_at(int dir, std::string_view name, std::string_view expected) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  auto file = common::open_at(dir, *c, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return false;
    return fail(from_code(file.error()));
  }
  auto st = common::stat_fd(file->get());
  if (!st) return fail(from_code(st.error()));
  // The mask covers the set-id and sticky bits too, so the mode must be 0600 exactly. Comparing
  // the size first turns away a wrong file without reading it.
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_uid != ::geteuid() || st->st_nlink != 1 ||
      static_cast<std::uint64_t>(st->st_size) != expected.size())
    return fail(binding_refusal());
  // One byte more than expected is allowed, so a file that has grown since its size was taken is
  // noticed.
  auto content = common::read_all(file->get(), expected.size() + 1);
  if (!content) {
    if (content.error() == common::FileError::too_large) return fail(binding_refusal());
    return fail(from_code(content.error()));
  }
  if (std::string_view(reinterpret_cast<const char*>(content->data()), content->size()) != expected)
    return fail(binding_refusal());
  return true;
}

IoResult<bool> validate_existing(std::string_view path, std::string_view expected) {
  auto parent = unit_parent(path, false);
  if (!parent) {
    // A missing folder on the way means that the file cannot exist either.
    if (parent.error().kind() == ErrorKind::NotFound) return false;
    return fail(parent.error());
  }
  return validate_existing_at(parent->first.get(), parent->second, expected);
}

// A name that is already gone is an error here, not a success; the caller has to judge it.
IoResult<void> remove_at(int dir, std::string_view name) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  if (::unlinkat(dir, c->c_str(), 0) != 0) return fail(IoError::last_os());
  return {};
}

IoResult<void> UnitWriteOps::rename(int dir, const std::string& from, const std::string& to, bool no_replace) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST when the target exists, whereas plain
  // renameat replaces it in one step.
  const int rc = no_replace ? ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE)
                            : ::renameat(dir, from.c_str(), dir, to.c_str());
  if (rc != 0) return fail(IoError::last_os());
  return {};
}

UnitWriteOps& real_unit_write_ops() {
  static UnitWriteOps ops;
  return ops;
}

IoResult<void> write_exact_or_prior(std::string_view path, std::string_view expected,
                                    const std::optional<std::string>& prior) {
  return write_exact_or_prior(path, expected, prior, real_unit_write_ops());
}

// Without `prior` the unit may only be created; with it, only a file holding exactly that text may
// be replaced. A file that already holds `expected` is a success in both cases and nothing is
// written. The new text goes to a temporary in the same folder, which is then renamed, so a reader
// sees the old file or the new one but no half-written text.
IoResult<void> write_exact_or_prior(std::string_view path, std::string_view expected,
                                    const std::optional<std::string>& prior, UnitWriteOps& ops) {
  auto parent = unit_parent(path, true);
  if (!parent) return fail(parent.error());
  const int dir = parent->first.get();
  const std::string& name = parent->second;

  bool replacing = false;
  auto current = validate_existing_at(dir, name, expected);
  if (current && *current) return {};
  if (current) {
    // Nothing is there although the caller expected an earlier unit, so its picture of the folder
    // is out of date.
    if (prior) return fail(binding_refusal());
  } else {
    if (!prior) return fail(binding_refusal());
    // The file is not the new text, so it has to be the old one; anything else stays untouched.
    auto was = validate_existing_at(dir, name, *prior);
    if (!was) return fail(was.error());
    if (!*was) return fail(binding_refusal());
    replacing = true;
  }

  if (!common::is_valid_utf8(name)) return fail(binding_refusal());
  // For process 42 the name is ".zelkd-<id>.service.tmp-42". It lies beside the target because a
  // rename cannot cross file systems.
  const std::string temporary = "." + name + ".tmp-" + std::to_string(::getpid());
  auto c_temporary = c_name(temporary);
  if (!c_temporary) return fail(c_temporary.error());

  // The temporary is removed on every way out that did not rename it, also when this process
  // did not manage to create it (a stale one of an earlier run with the same id).
  bool renamed = false;
  // Holds `renamed` by reference, so the destructor sees its value at the time of leaving, not at
  // the time of construction.
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir, temporary, renamed};

  // A stale temporary makes this attempt fail, but Cleanup then removes it, so the next attempt
  // can succeed.
  auto file = common::create_new_at(dir, temporary, 0600);
  if (!file) return fail(from_code(file.error()));
  if (auto w = common::write_all(file->get(), expected); !w) return fail(from_code(w.error()));
  // The content has to reach the disk before the rename; otherwise a crash could leave the final
  // name with an incomplete file.
  if (auto s = common::fsync_retry(file->get()); !s) return fail(from_code(s.error()));
  auto st = common::stat_fd(file->get());
  if (!st) return fail(from_code(st.error()));
  // Checks what was really created, since a strict umask, for instance, can take bits away from
  // the requested 0600.
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_uid != ::geteuid() || st->st_nlink != 1 ||
      static_cast<std::uint64_t>(st->st_size) != expected.size())
    return fail(binding_refusal());

  // Checked again right before the rename, because renameat would replace whatever now lies under
  // the name.
  if (replacing) {
    auto still = validate_existing_at(dir, name, *prior);
    if (!still) return fail(still.error());
    if (!*still) return fail(binding_refusal());
  }
  if (auto r = ops.rename(dir, temporary, name, !replacing); !r) {
    if (replacing || r.error().kind() != ErrorKind::AlreadyExists) return fail(r.error());
    // Another writer got there first; its file is good when it is exactly ours.
    auto there = validate_existing_at(dir, name, expected);
    if (!there) return fail(there.error());
    if (!*there) return fail(r.error());
    // `renamed` is still false here, so Cleanup removes our unused temporary.
    return {};
  }
  // Set before the folder is synced: if that fails, the caller gets an error although the new unit
  // is already in place.
  renamed = true;
  // Syncing the folder makes the rename itself survive a crash.
  if (auto s = common::fsync_retry(dir); !s) return fail(from_code(s.error()));
  return {};
}

// With `required`, a missing folder or link is an error; without it, the answer is false. A link
// that exists but is not ours is an error in both cases.
IoResult<bool> validate_enabled_link(const AutostartBinding& binding, bool required) {
  auto split = split_parent(binding.unit_path);
  if (!split) return fail(binding_refusal());
  auto absent_or = [&](const IoError& e) -> IoResult<bool> {
    if (required || e.kind() != ErrorKind::NotFound) return fail(e);
    return false;
  };
  const std::string wants = split->first + (split->first.back() == '/' ? "" : "/") + std::string(kWantsDir);
  auto dir = unit_dir(wants, false);
  if (!dir) return absent_or(dir.error());
  auto name = c_name(binding.unit_name);
  if (!name) return fail(name.error());
  // O_PATH with O_NOFOLLOW opens the link itself, so the checks and the reading of its target
  // below concern the same object even if the name is changed meanwhile.
  const int fd = ::openat(dir->get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return absent_or(IoError::last_os());
  UniqueFd link(fd);
  auto st = common::stat_fd(link.get());
  if (!st) return fail(from_code(st.error()));
  if (!S_ISLNK(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1) return fail(binding_refusal());
  std::array<char, kLinkBuffer> target{};
  // With an empty path, readlinkat reads the link that the descriptor stands for.
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return fail(IoError::last_os());
  // readlinkat cuts a long target without saying so, so a completely filled buffer is refused; the
  // longest accepted target has 4095 bytes.
  if (n < 1 || static_cast<std::size_t>(n) > kLinkBuffer - 1) return fail(binding_refusal());
  std::string_view text(target.data(), static_cast<std::size_t>(n));
  if (!common::is_valid_utf8(text)) return fail(binding_refusal());
  // Either the full unit path or "../" and the unit name, which leads from the wants folder back
  // to the unit folder. The text is compared without being resolved, so another spelling of the
  // same path is refused.
  if (text == binding.unit_path || text == "../" + binding.unit_name) return true;
  return fail(binding_refusal());
}

}  // namespace zelk::bridge::autostart
