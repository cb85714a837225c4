#include "settings/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::settings {
namespace {

constexpr std::string_view kTarget = "zelk_desktop_lib::settings";

// What the settings path held when it was read: its text, and when the path is a symbolic link,
// the file the link led to.
struct FileRead {
  std::string text;
  std::optional<FileIdentity> through_link;
};

std::expected<FileRead, std::error_code> read_file(const std::filesystem::path& path) {
  // Through a link (a user may keep the file in a dotfile folder), but never waiting in the open
  // on a FIFO put in its place, only a regular file, and no larger than a settings file can be.
  auto fd = common::open_read_following(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = common::stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  auto bytes = common::read_all(fd->get(), kSettingsFileMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  FileRead read{std::string(bytes->begin(), bytes->end()), std::nullopt};
  if (auto entry = common::stat_at_nofollow(AT_FDCWD, path); entry && S_ISLNK(entry->st_mode))
    read.through_link = FileIdentity{st->st_dev, st->st_ino};
  return read;
}

// The file a link at `path` leads to, when it is still the one the store read or last wrote.
std::optional<std::filesystem::path> linked_target(const std::filesystem::path& path, const FileIdentity& expected) {
  auto entry = common::stat_at_nofollow(AT_FDCWD, path);
  if (!entry || !S_ISLNK(entry->st_mode)) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_dev != expected.dev || st.st_ino != expected.ino) return std::nullopt;
  return target;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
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
  return "cannot write " + common::to_utf8_lossy(path.string()) + ": " + common::error_text(ec);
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
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
  }
  // Everything below works inside this one folder, opened once (through a link: a user may keep
  // the whole settings folder in a dotfile folder), so each step names the same place.
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(common::last_os_error());

  const std::string name = path.filename().string();
  const std::string tmp = std::filesystem::path(name).replace_extension("json.tmp-" + std::to_string(::getpid())).string();
  // A writer killed before its rename left "<stem>.json.tmp-<pid>"; once that process is gone
  // nobody will finish it.
  const std::string own = std::filesystem::path(name).replace_extension("json.tmp-").string();
  common::secret_store::remove_abandoned_temporaries(folder, [&own](std::string_view entry) -> std::optional<pid_t> {
    if (!entry.starts_with(own)) return std::nullopt;
    return common::secret_store::canonical_pid(entry.substr(own.size()));
  });

  // The temporary is this process's name: whatever stands there (a leftover of an earlier
  // process with this pid, a FIFO or a link put in its place) is removed, never opened, and the
  // temporary is a new file, so the write can neither wait on a FIFO nor land where a link points.
  if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(common::last_os_error());
  }
  auto fd = common::create_new_at(dir.get(), tmp, 0666);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = common::write_all(fd->get(), bytes); !written) return std::unexpected(written.error());
  if (auto synced = common::fsync_retry(fd->get()); !synced) return std::unexpected(synced.error());
  if (auto closed = fd->close(); !closed) return std::unexpected(closed.error());

  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    const auto error = common::last_os_error();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(error);
  }
  // The new name is durable only once the folder is.
  if (auto synced = common::fsync_retry(dir.get()); !synced) return std::unexpected(synced.error());
  return {};
}

std::filesystem::path kept_invalid_path(const std::filesystem::path& settings_file) {
  std::filesystem::path kept = settings_file;
  kept += ".invalid";
  return kept;
}

SettingsStore::SettingsStore(std::filesystem::path path, AppSettings settings, bool keep_unreadable,
                             std::optional<FileIdentity> through_link)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
  state_->current = std::move(settings);
  state_->keep_unreadable = keep_unreadable;
  state_->through_link = through_link;
}

SettingsStore SettingsStore::load(std::filesystem::path path) {
  auto found = read_file(path);
  auto keep_aside_note = [&path] {
    return "; using defaults; the file is kept as " + kept_invalid_path(path).filename().string() +
           " before the settings are next saved";
  };
  if (!found) {
    // Larger than any settings file: not the user's settings, and not worth reading to find out.
    if (found.error() == common::FileError::too_large) {
      common::log::warn(kTarget, "settings.json unreadable (the file is larger than the " +
                                     std::to_string(kSettingsFileMaxBytes) + " bytes a settings file can hold)" +
                                     keep_aside_note());
      return SettingsStore(std::move(path), AppSettings{}, true, std::nullopt);
    }
    // Absent, not permitted, a folder: nothing of the user's is at stake, defaults quietly.
    return SettingsStore(std::move(path), AppSettings{}, false, std::nullopt);
  }
  const std::string& text = found->text;
  // Bytes that are not UTF-8 are a damaged file; nothing is said (as for any unreadable file),
  // but the file is still kept aside before it is replaced.
  if (!common::is_valid_utf8(text)) return SettingsStore(std::move(path), AppSettings{}, true, std::nullopt);
  // Only a file that held settings (or nothing yet) is written through a link: a link that led to
  // anything else keeps its target untouched, and the first change replaces the link itself.
  if (common::trim_white_space(text).empty())
    return SettingsStore(std::move(path), AppSettings{}, false, found->through_link);
  auto settings = read_settings(std::string_view(text));
  if (!settings) {
    common::log::warn(kTarget, "settings.json unreadable (" + settings.error().text() + ")" + keep_aside_note());
    return SettingsStore(std::move(path), AppSettings{}, true, std::nullopt);
  }
  return SettingsStore(std::move(path), std::move(*settings), false, found->through_link);
}

AppSettings SettingsStore::get() const {
  auto guard = state_->mutex.lock();
  return state_->current;
}

std::expected<void, SettingsStore::PersistError> SettingsStore::persist_locked(const AppSettings& next) {
  const std::string text = next.serialize();
  // The reader refuses a larger file, so writing one would lose every setting at the next start.
  if (text.size() > kSettingsFileMaxBytes)
    return std::unexpected(PersistError{path_, make_error_code(common::FileError::too_large)});
  if (state_->keep_unreadable) {
    // The file on disk now is what the write below would destroy, so that is what is kept.
    const auto kept = kept_invalid_path(path_);
    if (auto old = read_file(path_)) {
      if (auto w = write_atomically(kept, old->text); !w) return std::unexpected(PersistError{kept, w.error()});
      common::log::warn(kTarget, "kept the unreadable settings file as " + common::to_utf8_lossy(kept.string()));
    } else if (old.error() == common::FileError::too_large) {
      // Too large to copy: the entry itself (the file, or the link to it) is moved aside.
      if (::rename(path_.c_str(), kept.c_str()) != 0) return std::unexpected(PersistError{kept, common::last_os_error()});
      common::log::warn(kTarget, "kept the unreadable settings file as " + common::to_utf8_lossy(kept.string()));
    } else if (old.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(PersistError{path_, old.error()});
    }
    state_->keep_unreadable = false;
  }
  // A link to the settings the store read stays a link: the change is written where it leads.
  // When it now leads elsewhere (or is gone), the path itself is replaced, as for a plain file.
  std::optional<std::filesystem::path> target;
  if (state_->through_link) target = linked_target(path_, *state_->through_link);
  if (auto w = write_atomically(target ? *target : path_, text); !w) return std::unexpected(PersistError{path_, w.error()});
  state_->through_link = target ? identity_of(*target) : std::nullopt;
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
