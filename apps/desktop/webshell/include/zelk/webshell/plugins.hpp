// The plugins the shell ships: logging into the process-wide logger, native dialogs that widen
// the file-access scope, text-file access inside that scope, process exit and restart, opening
// links with the desktop's handler, and the updater's settings. Each is generic; the program
// decides which it registers and with what.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/common/log.hpp"
#include "zelk/webshell/app.hpp"
#include "zelk/webshell/fs_scope.hpp"

namespace zelk::webshell {

// "log": installs the process-wide logger with `output` and `config` when it starts (so records
// written earlier reach nothing) and writes the pages' own lines under the target "webview".
// When the file output cannot be opened it falls back to standard output.
std::shared_ptr<Plugin> log_plugin(common::log::Output output, common::log::Config config);
// The target of the updater plugin's own records.
inline constexpr std::string_view UPDATER_LOG_TARGET = "webshell::updater";

// What the native dialogs let the user choose. The GTK implementation runs them on the main
// thread without blocking the loop; tests script the answers.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct OpenDialogOptions {
  GtkWindow* parent = nullptr;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
  std::vector<DialogFilter> filters;
  bool multiple = false;
  bool directory = false;
  bool recursive = false;
};
struct SaveDialogOptions {
  GtkWindow* parent = nullptr;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
  std::vector<DialogFilter> filters;
};
struct MessageDialogOptions {
  GtkWindow* parent = nullptr;
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning", "error"
  // Button labels, first the accepting one; the answer is the label that was pressed.
  std::vector<std::string> buttons = {"Ok"};
};
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // Each calls `done` once on the main thread: the picked paths (empty when cancelled).
  virtual void open(const OpenDialogOptions& options,
                    std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void save(const SaveDialogOptions& options,
                    std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void message(const MessageDialogOptions& options,
                       std::function<void(std::string)> done) = 0;
};
std::unique_ptr<DialogBackend> gtk_dialog_backend();

// The dialog plugin's backend for the program's own dialogs, managed by the plugin when it
// starts. Callable from any thread: the request is carried to the main thread and shown there
// (never on a thread of its own: GTK is not thread-safe), and `done` is called once on the main
// thread with the answer. When the shell is no longer running `done` is dropped uncalled.
class DialogFacility {
 public:
  explicit DialogFacility(std::shared_ptr<DialogBackend> backend) : backend_(std::move(backend)) {}
  void open(const AppHandle& app, OpenDialogOptions options, std::function<void(std::vector<std::filesystem::path>)> done) const;
  void save(const AppHandle& app, SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) const;

 private:
  std::shared_ptr<DialogBackend> backend_;
};

// "dialog": message, open, save. What is picked joins the managed `FsScope`.
std::shared_ptr<Plugin> dialog_plugin(std::unique_ptr<DialogBackend> backend = gtk_dialog_backend());

// "fs": read_text_file, write_text_file, inside the managed `FsScope` (managed by this plugin
// when it starts); any other path fails with "forbidden path: <path>".
std::shared_ptr<Plugin> fs_plugin();

// "process": exit (with `code`), restart.
std::shared_ptr<Plugin> process_plugin();

// "shell": open (a URL with the desktop's handler).
std::shared_ptr<Plugin> shell_plugin();

// "updater": carries the updater's settings (endpoints, key) from the configuration. It starts
// no check of its own; the program's update commands do the work.
std::shared_ptr<Plugin> updater_plugin();

}  // namespace zelk::webshell
