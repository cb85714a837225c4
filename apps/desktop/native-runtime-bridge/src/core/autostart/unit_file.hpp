// The systemd user unit of a persistent runtime home, as files: the fixed unit text, the escaping
// of the two paths it names, the user unit directory, and the careful file steps on it (a walk
// from "/" that checks every directory it passes, the exact-bytes check of an existing unit, an
// atomic write that never overwrites a unit it did not write, and the check of the enable link).
// It never runs the service manager (user_manager.hpp does) and checks no authority: the caller
// built the binding from a proven registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/io_error.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::autostart {

using common::UniqueFd;

// The refusal of everything this module does not accept (kind InvalidData).
inline constexpr std::string_view kBindingRefusal = "invalid runtime autostart binding";
IoError binding_refusal();

// What one unit is about: the installation, the home it serves and the daemon it starts.
struct AutostartBinding {
  std::string install_id;
  std::string home;
  std::string executable;
  std::string unit_name;  // "zelkd-" + install_id + ".service"
  std::string unit_path;  // the user unit directory joined with unit_name
};

// The install id rule of a binding: 36 bytes of hexadecimal digits (either case), where the bytes
// at 8, 13, 18 and 23 may also be "-".
bool install_id_rule_holds(std::string_view install_id) noexcept;
// The binding of an installation: the rule above, an absolute home, an absolute executable with a
// last component, and the unit in the user unit directory.
IoResult<AutostartBinding> make_binding(std::string_view install_id, std::string_view home,
                                        std::string_view executable);

// The password database's home directory of the effective user, which must pass the rule below.
IoResult<std::string> account_home();
// An account home the unit folder may be found under: valid UTF-8 and absolute. (Whether it is
// private enough is found by the folder walk, which checks every directory it passes.)
bool account_home_rule_holds(std::string_view dir) noexcept;
// $XDG_CONFIG_HOME (absolute; empty counts as unset), else <account home>/.config, then
// "/systemd/user".
IoResult<std::string> user_unit_dir();

// Where an escaped path stands on the ExecStart line. systemd takes the program path literally
// once its C escapes are undone, but expands "$NAME" and "${NAME}" in every argument, where only
// "$$" stands for a dollar sign.
enum class UnitWord { Program, Argument };

// The path for the ExecStart line: letters, digits and "-./:_" as they are, every other byte as
// "\xNN" (lowercase), except that a "$" in an argument is "$$". The path must be valid UTF-8, not
// empty, absolute and free of NUL bytes; a program path must also pass program_path_usable.
IoResult<std::string> unit_escape(std::string_view path, UnitWord word = UnitWord::Argument);
// systemd refuses a whole unit whose program path, once unescaped, holds a quote, an apostrophe,
// a backslash or a control byte; such a path is refused here (kind InvalidData), naming the
// first such character.
IoResult<void> program_path_usable(std::string_view path);
// The unit file's text for the binding.
IoResult<std::string> body(const AutostartBinding& binding);
// A file name as a C string (a NUL inside is refused).
IoResult<std::string> c_name(std::string_view name);

// The directory at an absolute path, walked from "/" one name at a time without following links;
// every directory must be writable by neither group nor others, owned by root or the effective
// user, the last one by the effective user. With `create`, missing directories are made (0700).
IoResult<UniqueFd> unit_dir(std::string_view path, bool create);
// The walked parent directory of `path` and its last component.
IoResult<std::pair<UniqueFd, std::string>> unit_parent(std::string_view path, bool create);

// True when the file is there and exactly `expected` (regular, 0600, the user's, one link);
// false when absent; anything else is refused.
IoResult<bool> validate_existing_at(int dir, std::string_view name, std::string_view expected);
// The same for a full path; a missing parent directory means absent.
IoResult<bool> validate_existing(std::string_view path, std::string_view expected);
IoResult<void> remove_at(int dir, std::string_view name);

// The file steps of a unit write after its temporary was created; tests override one to run a
// competing writer at the moment it matters.
class UnitWriteOps {
 public:
  virtual ~UnitWriteOps() = default;
  // renameat2 with RENAME_NOREPLACE when `no_replace`, a plain renameat otherwise.
  virtual IoResult<void> rename(int dir, const std::string& from, const std::string& to, bool no_replace);
};
UnitWriteOps& real_unit_write_ops();

// Makes the file hold exactly `expected`: nothing is written when it already does; a missing
// file is created; an existing one is replaced only when `prior` is given and the file holds
// exactly `prior`.
IoResult<void> write_exact_or_prior(std::string_view path, std::string_view expected,
                                    const std::optional<std::string>& prior);
IoResult<void> write_exact_or_prior(std::string_view path, std::string_view expected,
                                    const std::optional<std::string>& prior, UnitWriteOps& ops);

// The enable link "default.target.wants/<unit>" beside the unit: true when present and pointing at
// the unit path or "../<unit>"; absent is false unless `required`.
IoResult<bool> validate_enabled_link(const AutostartBinding& binding, bool required);

}  // namespace zelk::bridge::autostart
