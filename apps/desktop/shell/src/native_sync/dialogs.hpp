// The recovery-file dialogs: recovery codes reach the user only as files, so every ceremony asks
// through a native dialog where to save a new recovery file or which current one to use. The
// texts follow the settings' locale, the save dialog proposes a dated name, both start in the
// user's Documents (or Downloads, or home) folder, and the answer is a local path, a
// cancellation or an error text. The dialogs run on the GTK main thread through the window
// shell's dialog facility; the awaiting ceremony gets the one answer through a one-shot channel,
// without a time-out. The chosen path is not examined here; the recovery-file checks do that.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/webshell/app.hpp"
#include "zelk/webshell/plugins.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kDialogClosed = "the native recovery-file dialog closed unexpectedly";
inline constexpr std::string_view kNotLocalFile = "the selected recovery file is not a local file";

struct RecoveryDialogTexts {
  std::string open_title;
  std::string save_title;
  std::string filter_name;
  bool operator==(const RecoveryDialogTexts&) const = default;
};
// "pt-BR" exactly selects Portuguese; anything else, or no locale, English.
RecoveryDialogTexts recovery_dialog_texts_for(std::optional<std::string_view> locale);
// By the managed settings' locale; English without a settings store.
RecoveryDialogTexts recovery_dialog_texts(const webshell::AppHandle& app);

// "zelk-recovery-YYYY-MM-DD.txt" for the local date of `now` (the UTC date when the local
// offset cannot be had).
std::string default_recovery_file_name(std::chrono::sys_seconds now);
std::string recovery_file_name_for(int year, unsigned month, unsigned day);
// The name the save dialog proposes in `folder`: `name` while nothing is there, else the first of
// its forms with "-2", "-3" … before the extension that nothing is there by. A recovery file is
// never written over, so a proposal of a file that exists (the current recovery file of today,
// chosen a moment ago) could only be refused or reused; the user gets a new name instead.
std::string free_recovery_file_name(const std::filesystem::path& folder, const std::string& name);

// The user folders as the platform's lookup reports them (none where it reports none).
struct UserFolders {
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> home;
};
UserFolders platform_user_folders();
// The first reported folder among Documents, Downloads and home, only when it is an existing
// folder (links followed); a first one that is not gives no default at all.
std::optional<std::filesystem::path> default_recovery_folder(const UserFolders& folders);
std::optional<std::filesystem::path> default_recovery_folder(const webshell::AppHandle& app);

// What a dialog answered: cancelled, a path, or a URL.
struct DialogUrl {
  std::string url;
};
using DialogResult = std::variant<std::monostate, std::filesystem::path, DialogUrl>;
// Cancelled (none), the path, or the local path of a file URL without a host or with
// "localhost"; any other URL is not a local file.
std::expected<std::optional<std::filesystem::path>, std::string> local_dialog_path(const DialogResult& result);

// Where the dialogs are shown: the window shell's facility in the program, a scripted provider in
// tests. Each `done` is called at most once; dropping it uncalled closes the channel.
class RecoveryDialogProvider {
 public:
  virtual ~RecoveryDialogProvider() = default;
  virtual void save(webshell::SaveDialogOptions options, std::function<void(DialogResult)> done) = 0;
  virtual void open(webshell::OpenDialogOptions options, std::function<void(DialogResult)> done) = 0;
};
// Over the managed `webshell::DialogFacility` (a missing one is a set-up fault and ends the
// program naming it).
std::shared_ptr<RecoveryDialogProvider> app_dialog_provider(const webshell::AppHandle& app);

// The answer: a chosen path, none when the user cancelled, or an error text.
using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

struct SaveDialogContext {
  std::shared_ptr<RecoveryDialogProvider> provider;
  std::string title;
  std::string filter_name;
  std::string default_name;
  std::optional<std::filesystem::path> default_folder;
};
struct OpenDialogContext {
  std::shared_ptr<RecoveryDialogProvider> provider;
  std::string title;
  std::string filter_name;
  std::optional<std::filesystem::path> default_folder;
};
SaveDialogContext recovery_dialog_context(const webshell::AppHandle& app);
OpenDialogContext open_dialog_context(const webshell::AppHandle& app);

boost::asio::awaitable<DialogAnswer> save_recovery_file_dialog(SaveDialogContext context);
boost::asio::awaitable<DialogAnswer> choose_recovery_file_dialog(OpenDialogContext context);

}  // namespace zelk::desktop::native_sync
