/*
 * Decides which folder holds the application's data and reports that choice. A resolution captures
 * the environment, takes the first usable source, and then checks the result against the folder of
 * the running executable. Paths are compared by their text components, and the legacy folder is
 * recognised by entries found on disk. Nothing is created or moved here, and the chosen source
 * travels with the folder so logs and the command reply can name it.
 */
#include "settings/data_folder.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::settings {
namespace {

constexpr std::string_view kTarget = "zelk_desktop_lib::daemon";

// Linux paths may hold any bytes, while logs and JSON need UTF-8, so the result is for showing and
// not for opening files.
std::string display(const std::filesystem::path& p) { return common::to_utf8_lossy(p.native()); }

// A trimmed text, or none when nothing is left.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = common::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Follows symbolic links, so a dangling link counts as missing, and so does an entry that cannot
// be examined, for instance for lack of permission.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Splits a path for comparison without touching the disk: "/a//b/./c/" gives "/", "a", "b", "c",
// and "./a" gives ".", "a". A ".." stays as it is.
std::vector<std::string> components(const std::string& s) {
  std::vector<std::string> out;
  const bool absolute = !s.empty() && s.front() == '/';
  if (absolute) out.emplace_back("/");
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view component = std::string_view(s).substr(start, end - start);
    if (!component.empty()) {
      // Only a relative path's own leading "." is a component; any other "." is dropped.
      if (component != ".") out.push_back(common::to_utf8_lossy(component));
      else if (!absolute && start == 0) out.emplace_back(".");
    }
    // A trailing slash leads to one more round with an empty component, which is skipped before
    // the loop ends here.
    if (end == s.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string_view debug_name(HomeSource source) {
  switch (source) {
    case HomeSource::Env: return "Env";
    case HomeSource::Setting: return "Setting";
    case HomeSource::Default: return "Default";
    case HomeSource::Legacy: return "Legacy";
  }
  // Reached only by a value outside the enum.
  return "Default";
}

std::string_view serialized_name(HomeSource source) {
  switch (source) {
    case HomeSource::Env: return "env";
    case HomeSource::Setting: return "setting";
    case HomeSource::Default: return "default";
    case HomeSource::Legacy: return "legacy";
  }
  return "default";
}

PathEnv PathEnv::capture(std::optional<std::string> data_dir_setting, const Environment& env) {
  PathEnv out;
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (auto v = env.get("ZELK_HOME"); v && common::is_valid_utf8(*v)) out.zelk_home = std::move(*v);
  out.data_dir_setting = std::move(data_dir_setting);
  // An empty HOME does not count, so USERPROFILE is tried next. If neither helps, `user_home`
  // stays unset.
  if (auto h = env.get("HOME"); h && !h->empty()) out.user_home = std::filesystem::path(*h);
  else if (auto u = env.get("USERPROFILE"); u && !u->empty()) out.user_home = std::filesystem::path(*u);
  if (auto x = env.get("XDG_DATA_HOME"); x && common::is_valid_utf8(*x)) out.xdg_data_home = std::move(*x);
  return out;
}

// A non-blank XDG_DATA_HOME wins. Otherwise a home of /home/u gives /home/u/.local/share/zelk, and
// with neither there is no default.
std::optional<std::filesystem::path> PathEnv::default_data_dir() const {
  if (auto xdg = given(xdg_data_home)) return std::filesystem::path(*xdg) / "zelk";
  if (user_home) return *user_home / ".local" / "share" / "zelk";
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives no folder, and resolve_home then skips its check against the
  // executable.
  if (ec || exe.empty() || exe == exe.root_path() || !exe.has_parent_path()) return std::nullopt;
  // On Linux the path carries no verbatim prefix to strip, so it is used as read.
  return exe.parent_path();
}

bool looks_like_data_folder(const std::filesystem::path& folder) {
  return entry_exists(folder / "zelk.db") || entry_exists(folder / "profiles");
}

// "/opt/zelk/" equals "/opt/zelk", but two names for one folder through a symbolic link or ".." do
// not match.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::expected<ResolvedHome, std::string> resolve_home(const std::optional<std::string>& data_dir_setting) {
  return resolve_home(data_dir_setting, process_environment(), executable_folder());
}

// The order is ZELK_HOME, then the stored setting, then the platform default or the legacy folder.
// Blank values count as unset, and the error arises only when no source gives a folder.
std::expected<ResolvedHome, std::string> resolve_home(const std::optional<std::string>& data_dir_setting,
                                                      const Environment& env,
                                                      const std::optional<std::filesystem::path>& exe_folder) {
  const PathEnv penv = PathEnv::capture(data_dir_setting, env);
  ResolvedHome home;
  if (auto z = given(penv.zelk_home)) {
    home = {*z, HomeSource::Env};
  } else if (auto s = given(penv.data_dir_setting)) {
    home = {*s, HomeSource::Setting};
  } else {
    auto fallback = penv.default_data_dir();
    if (!fallback) return std::unexpected("cannot determine the user's home directory (set ZELK_HOME)");
    home = {*fallback, HomeSource::Default};
    // Older installs kept their data in ~/.zelk; keep using it until the new default holds data.
    if (penv.user_home) {
      auto legacy = *penv.user_home / ".zelk";
      // Both halves are needed: once the new default holds data it wins, even if the old folder is
      // still there.
      if (!looks_like_data_folder(*fallback) && looks_like_data_folder(legacy)) home = {legacy, HomeSource::Legacy};
    }
  }

  // A data folder that holds the program would have the daemon write over the installation.
  if (exe_folder && same_path(home.folder, *exe_folder)) {
    auto fallback = penv.default_data_dir();
    // With no default, or one that is also the program's folder, there is nothing better to move
    // to, so the choice stands and only a warning is logged.
    if (!fallback || same_path(*fallback, *exe_folder)) {
      common::log::warn(kTarget, "data folder " + display(home.folder) +
                                     " contains the running executable and no other default is available; the "
                                     "installer must not install into the data folder");
    } else {
      common::log::warn(kTarget, "data folder " + display(home.folder) + " (" +
                                     std::string(debug_name(home.source)) +
                                     ") contains the running executable; using the platform default " +
                                     display(*fallback) + " instead");
      // The source changes with the folder, so a rejected ZELK_HOME is reported as the default and
      // not as the environment.
      home = {*fallback, HomeSource::Default};
    }
  }

  // Logged after the check above, which may have replaced the legacy folder.
  if (home.source == HomeSource::Legacy)
    common::log::info(kTarget, "using the legacy data folder " + display(home.folder) +
                                   " (the platform default does not exist yet)");
  return home;
}

std::string DataDirInfo::serialize() const {
  common::json::Writer w(common::json::Style::Compact);
  w.begin_object();
  w.key("path").string(path);
  w.key("source").string(serialized_name(source));
  w.key("platform_default");
  if (platform_default) w.string(*platform_default);
  else w.null();
  w.key("logs_path").string(logs_path);
  w.end_object();
  return w.take();
}

DataDirInfo data_dir_info(const std::filesystem::path& folder, HomeSource source, const Environment& env) {
  DataDirInfo info;
  info.path = display(folder);
  info.source = source;
  // The default is worked out from the environment alone, whatever folder is in use, and is null
  // in the reply when there is none. No setting is passed because default_data_dir does not read
  // it.
  if (auto d = PathEnv::capture(std::nullopt, env).default_data_dir()) info.platform_default = display(*d);
  info.logs_path = display(folder / "logs");
  return info;
}

}  // namespace zelk::desktop::settings
