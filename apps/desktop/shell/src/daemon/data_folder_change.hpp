// Moving the supervised daemon to another data folder, and measuring the data folder. The
// checks of a new folder (with the folders' real locations resolved, so no `..` or link can put
// the new folder inside the current one or around it), the copy of the current folder's data
// (private folders, files with their own modes, links and the daemon's runtime files left out,
// never the destination into itself), the change itself under the supervisor's operation lock,
// and the usage walk. Neither the settings nor the event stream are known here: the caller hands
// them in as hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/supervisor.hpp"
#include "settings/data_folder.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::string_view ZELK_HOME_REFUSAL =
    "ZELK_HOME is set in the environment and overrides this setting; unset it first";

// The new folder (trimmed) when it may become the data folder, else the refusal text. Only
// metadata and a listing of the new folder are read, and for a folder that is not empty its
// registration record: the folder this data came from may be chosen again.
std::expected<std::filesystem::path, std::string> check_new_data_folder(settings::HomeSource source,
                                                                        const std::filesystem::path& current,
                                                                        std::string_view new_dir);

// Whether the account's registration of the daemon can follow the data from `current` to
// `target`: nothing, or why not (the daemon starts with the session from `current`, or it is
// registered for a third folder, or the records cannot be read). Reads only.
std::expected<void, std::string> registration_can_follow(const std::filesystem::path& current,
                                                         const std::filesystem::path& target);
// Moves the registration to `target` (its private folders made where missing), under the locks of
// both folders and the registry; fails at once while a daemon or a registration holds one.
std::expected<void, std::string> move_registration(const std::filesystem::path& current,
                                                   const std::filesystem::path& target);

// Copies a tree: folders (created 0700), regular files with their contents and permission bits;
// links are not copied, nor anything that is neither file nor folder. A folder that is the
// destination folder itself (same device and inode as `guard`) is never copied into itself.
std::expected<std::uint64_t, std::string> copy_tree(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// Prepares the new folder (private) and, with `copy`, copies the current folder's data into it,
// leaving out the top-level "logs" folder, the daemon's runtime files (and removing such files
// that an earlier daemon of the new folder left there) and, inside "device", the app's own device
// store files: only the daemon's device pin and keys move with its data.
std::expected<std::uint64_t, std::string> copy_data_folder(const std::filesystem::path& current,
                                                           const std::filesystem::path& target, bool copy);

// Bytes of the regular files under the folder (links and other kinds ignored); never fails.
std::uint64_t data_dir_usage_walk(const std::filesystem::path& folder);

struct ChangeHooks {
  // Stores the new folder in the settings once its data is in place and before the supervisor
  // switches to it. A failure ends the change with its text and the daemon is started again on
  // the unchanged folder, so the reply and the state agree.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> store_setting;
  // Runs right before the supervisor's folder is replaced (the event stream's reset).
  std::function<void()> before_switch;
};

// Checks that the registration can follow, stops the supervised daemon, copies, moves the
// registration, switches the supervisor to the new folder and starts the daemon there; the
// started daemon's status, whatever its state, or the refusal text.
boost::asio::awaitable<std::expected<DaemonStatus, std::string>> change_home(Supervisor& supervisor,
                                                                             std::filesystem::path target, bool copy,
                                                                             ChangeHooks hooks);

}  // namespace zelk::desktop::daemon
