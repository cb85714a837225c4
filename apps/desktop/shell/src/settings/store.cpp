#include "settings/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::settings {
namespace {

constexpr std::string_view kTarget = "zelk_desktop_lib::settings";

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Through a link (a user may keep the file in a dotfile folder), but never waiting in the open
  // on a FIFO put in its place, and only a regular file.
  auto fd = common::open_read_following(path);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = common::read_all(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::string cannot_write(const std::filesystem::path& path, const std::error_code& ec) {
  return "cannot write " + common::to_utf8_lossy(path.string()) + ": " + common::os_error_text(ec.value());
}

}  // namespace

std::string identifier_from_config(std::string_view config_json, std::string_view fallback) {
  auto v = json::read_value(config_json, {}, false);
  if (v && v->is_object()) {
    auto it = v->find("identifier");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::filesystem::path settings_path(std::string_view identifier, const Environment& env) {
  std::filesystem::path root;
  if (auto xdg = env.get("XDG_CONFIG_HOME")) {
    root = *xdg;
  } else if (auto home = env.get("HOME")) {
    root = std::filesystem::path(*home) / ".config";
  } else if (auto tmp = env.get("TMPDIR")) {
    root = *tmp;
  } else {
    root = "/tmp";
  }
  return root / std::string(identifier) / "settings.json";
}

std::expected<std::filesystem::path, std::string> setup_settings_path(std::string_view identifier,
                                                                       const Environment& env) {
  std::filesystem::path root;
  auto xdg = env.get("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    root = *xdg;
  } else {
    std::optional<std::filesystem::path> home;
    if (auto h = env.get("HOME"); h && !h->empty()) home = std::filesystem::path(*h);
    else home = account_home();
    if (!home) return std::unexpected("no configuration folder: neither XDG_CONFIG_HOME nor a home folder is available");
    root = *home / ".config";
  }
  return root / std::string(identifier) / "settings.json";
}

std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp-" + std::to_string(::getpid()));
  // A writer killed before its rename left "<stem>.json.tmp-<pid>"; once that process is gone
  // nobody will finish it.
  const std::string own = std::filesystem::path(path.filename()).replace_extension("json.tmp-").string();
  common::secret_store::remove_abandoned_temporaries(
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
      [&own](std::string_view name) -> std::optional<pid_t> {
        if (!name.starts_with(own)) return std::nullopt;
        return common::secret_store::canonical_pid(name.substr(own.size()));
      });

  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(common::last_os_error());
  if (auto written = common::write_all(fd.get(), bytes); !written) return std::unexpected(written.error());
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error());

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto error = common::last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::filesystem::path kept_invalid_path(const std::filesystem::path& settings_file) {
  std::filesystem::path kept = settings_file;
  kept += ".invalid";
  return kept;
}

SettingsStore::SettingsStore(std::filesystem::path path, AppSettings settings, bool keep_unreadable)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
  state_->current = std::move(settings);
  state_->keep_unreadable = keep_unreadable;
}

SettingsStore SettingsStore::load(std::filesystem::path path) {
  auto text = read_file(path);
  // Absent, not permitted, a folder: nothing of the user's is at stake, defaults quietly.
  if (!text) return SettingsStore(std::move(path), AppSettings{}, false);
  // Bytes that are not UTF-8 are a damaged file; nothing is said (as for any unreadable file),
  // but the file is still kept aside before it is replaced.
  if (!common::is_valid_utf8(*text)) return SettingsStore(std::move(path), AppSettings{}, true);
  if (common::trim_white_space(*text).empty()) return SettingsStore(std::move(path), AppSettings{}, false);
  auto settings = read_settings(std::string_view(*text));
  if (!settings) {
    common::log::warn(kTarget, "settings.json unreadable (" + settings.error().text() +
                                   "); using defaults; the file is kept as " +
                                   kept_invalid_path(path).filename().string() + " before the settings are next saved");
    return SettingsStore(std::move(path), AppSettings{}, true);
  }
  return SettingsStore(std::move(path), std::move(*settings), false);
}

AppSettings SettingsStore::get() const {
  auto guard = state_->mutex.lock();
  return state_->current;
}

std::expected<void, SettingsStore::PersistError> SettingsStore::persist_locked(const AppSettings& next) {
  if (state_->keep_unreadable) {
    // The file on disk now is what the write below would destroy, so that is what is kept.
    if (auto old = read_file(path_)) {
      const auto kept = kept_invalid_path(path_);
      if (auto w = write_atomically(kept, *old); !w) return std::unexpected(PersistError{kept, w.error()});
      common::log::warn(kTarget, "kept the unreadable settings file as " + common::to_utf8_lossy(kept.string()));
    } else if (old.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(PersistError{path_, old.error()});
    }
    state_->keep_unreadable = false;
  }
  if (auto w = write_atomically(path_, next.serialize()); !w) return std::unexpected(PersistError{path_, w.error()});
  return {};
}

std::expected<AppSettings, std::string> SettingsStore::apply_patch(const json::Value& patch) {
  auto guard = state_->mutex.lock();
  if (!patch.is_object()) return std::unexpected("settings patch must be a JSON object");

  json::Value merged = state_->current.to_object();
  // A loose object iterates in ascending byte order of its keys, so the first unknown key in
  // that order is the one reported.
  for (const auto& [key, value] : patch.items()) {
    if (!merged.contains(key)) return std::unexpected("unknown setting `" + json::texts::bounded(key) + "`");
    if (key == "data_dir" && value.is_string() &&
        common::trim_white_space(value.get_ref<const std::string&>()).empty()) {
      merged[key] = nullptr;
    } else {
      merged[key] = value;
    }
  }

  auto next = read_settings(merged);
  if (!next) return std::unexpected("invalid setting value: " + next.error().text());
  // Only the signed-update code changes these, never a patch.
  next->update_security = state_->current.update_security;
  next->update_channel = state_->current.update_channel;

  if (auto w = persist_locked(*next); !w) return std::unexpected(cannot_write(w.error().path, w.error().error));
  state_->current = *next;
  return std::move(*next);
}

const AppSettings& SettingsStore::Locked::current() const noexcept { return store_.state_->current; }

const std::filesystem::path& SettingsStore::Locked::path() const noexcept { return store_.path_; }

std::expected<void, std::error_code> SettingsStore::Locked::save(AppSettings next) {
  if (auto w = store_.persist_locked(next); !w) return std::unexpected(w.error().error);
  store_.state_->current = std::move(next);
  return {};
}

}  // namespace zelk::desktop::settings
