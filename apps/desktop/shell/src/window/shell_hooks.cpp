/*
 * Turns window shell handles and JSON arguments into the plain values that the other window
 * functions take, and passes errors back as text. The set-up and event functions look a window up
 * by label, fetch its GtkWindow and call the overload of the same name that works on it. For the
 * two commands, register_window_commands stores handlers in the table; a handler reads the call's
 * arguments, runs the matching command body and answers with a rejection or with null.
 */
#include "window/shell_hooks.hpp"

#include "window/context_menu.hpp"
#include "window/gtk_window.hpp"
#include "window/theme.hpp"

namespace zelk::desktop::window {
namespace {

namespace json = common::json;

constexpr std::string_view kMainLabel = "main";

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// The named string argument, or the argument error.
std::expected<std::string, std::string> string_arg(const json::Value& args, std::string_view command,
                                                   std::string_view key) {
  auto it = args.find(std::string(key));
  // A missing key is named twice in the text, once by arg_error and once in the reason; a key that
  // holds null is not missing and fails the string test below.
  if (it == args.end()) return std::unexpected(arg_error(command, key, "command " + std::string(command) +
                                                                           " missing required key " + std::string(key)));
  if (!it->is_string()) return std::unexpected(arg_error(command, key, "expected a string"));
  return it->get<std::string>();
}

}  // namespace

// Reads the configured windows, not the live one, so a size the user has dragged does not count.
MinSize main_window_min_size(const webshell::AppHandle& app, std::string_view label) {
  return main_window_min_size(app.config().windows, label);
}

// The inner call is the WebKitWebView overload, chosen by the argument type, so this does not call
// itself.
std::expected<void, std::string> install_context_menu_filter(const webshell::WebviewWindow& window) {
  return window.with_webview([](WebKitWebView* view) { install_context_menu_filter(view); });
}

void fit_main_window(const webshell::AppHandle& app) {
  auto main = app.get_webview_window(kMainLabel);
  if (!main) return;
  GtkWindow* gtk = main->gtk_window();
  if (gtk == nullptr) return;
  fit_main_window(gtk, main_window_min_size(app, kMainLabel));
}

void refit_on_scale_change(const webshell::AppHandle& app, const webshell::WindowEvent& event) {
  if (event.kind != webshell::WindowEvent::Kind::ScaleFactorChanged) return;
  auto window = app.get_webview_window(event.label);
  if (!window) return;
  GtkWindow* gtk = window->gtk_window();
  if (gtk == nullptr) return;
  refit_on_scale_change(gtk, WindowEventKind::ScaleFactorChanged, main_window_min_size(app, event.label));
}

// A theme that is missing or not a string is reported before chrome is looked at, and the shape of
// chrome before the theme's value is judged.
std::expected<void, std::string> set_window_theme_command(const json::Value& args) {
  auto theme = string_arg(args, "set_window_theme", "theme");
  if (!theme) return std::unexpected(theme.error());
  std::optional<ChromeColors> chrome;
  if (auto it = args.find("chrome"); it != args.end()) {
    auto read = chrome_colors_from_json(*it);
    if (!read) return std::unexpected(arg_error("set_window_theme", "chrome", read.error()));
    chrome = std::move(*read);
  }
  return set_window_theme(*theme, chrome);
}

std::expected<void, std::string> open_path_command(const json::Value& args,
                                                   const std::optional<std::filesystem::path>& data_folder,
                                                   Opener& opener) {
  auto path = string_arg(args, "open_path", "path");
  if (!path) return std::unexpected(path.error());
  // Checked after the argument, so a call without a path gets the argument error even while there
  // is no data folder.
  if (!data_folder) return std::unexpected(std::string("command open_path needs the daemon supervisor"));
  return open_path(*path, *data_folder, opener);
}

void register_window_commands(commands::CommandTable& table, DataFolderSource data_folder, std::shared_ptr<Opener> opener) {
  // The open_path handler shares ownership of the opener, so the opener lives at least as long as
  // the handler.
  if (!opener) opener = std::make_shared<SystemOpener>();

  // The colours are judged by their own reader, so a wrong `chrome` is refused before the theme
  // changes.
  commands::RecordCheck chrome = [](json::Reader& r) -> json::Result<void> {
    json::Value value;
    if (auto read = json::Codec<json::Value>::read(r, value); !read) return read;
    // The colours read here are thrown away; this check only decides, and the command body reads
    // them again from the arguments.
    if (auto colours = chrome_colors_from_json(value); !colours)
      return std::unexpected(json::Error{json::ErrorKind::Data, colours.error()});
    return {};
  };
  table.add("set_window_theme", {commands::text_arg("theme"), commands::optional_object_arg("chrome", chrome)},
      [](const webshell::AppHandle&, webshell::Invocation& call,
                                   const webshell::Responder& reply) {
    auto args = call.args();
    if (!args) return reply.reject(args.error());
    if (auto done = set_window_theme_command(*args); !done) return reply.reject(done.error());
    reply.resolve(nullptr);
  });

  table.add("open_path", {commands::text_arg("path")}, [data_folder = std::move(data_folder), opener](
                             const webshell::AppHandle& app, webshell::Invocation& call,
                             const webshell::Responder& reply) {
    auto args = call.args();
    if (!args) return reply.reject(args.error());
    // Asked anew at each call, since the folder may appear after registration; an empty source
    // counts as no folder.
    const auto folder = data_folder ? data_folder(app) : std::nullopt;
    if (auto done = open_path_command(*args, folder, *opener); !done) return reply.reject(done.error());
    reply.resolve(nullptr);
  });
}

}  // namespace zelk::desktop::window
