/*
 * Lets pages and the program's own code show native open, save and message dialogs. A page's call
 * reaches DialogPlugin::handle, which turns its JSON into an options struct for a DialogBackend;
 * the answer comes later in a callback that settles the reply. Paths the user picks enter the
 * FsScope before the reply carries them back, so they are already allowed when the page learns of
 * them. Program code uses DialogFacility, which shares the plugin's backend and moves the call to
 * the main thread. GtkDialogs implements the backend with dialogs that do not block, their
 * callbacks kept on the heap until the response signal.
 */
#include <gtk/gtk.h>

#include "zelk/webshell/plugins.hpp"

namespace zelk::webshell {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;

// Malformed parts are dropped without failing the request: a missing or non-array `filters` gives
// an empty list, and entries that are not objects or extensions that are not strings are skipped.
// An object without usable extensions still yields a filter, with an empty extension list.
std::vector<DialogFilter> filters_from(const json::Value& options) {
  std::vector<DialogFilter> out;
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    DialogFilter filter;
    filter.name = f.value("name", std::string());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// A value of another type counts as absent, so callers fall back to their defaults; an empty
// string is still a value.
std::optional<std::string> optional_string(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The button labels of a message request, the accepting one first.
std::vector<std::string> buttons_from(const json::Value& args) {
  // The list returned is not empty on any path; the message dialog depends on that when it takes
  // the last label as the declining answer.
  auto buttons = args.find("buttons");
  const auto ok = optional_string(args, "okButtonLabel");
  const auto cancel = optional_string(args, "cancelButtonLabel");
  if (buttons != args.end() && buttons->is_string()) {
    const auto kind = buttons->get<std::string>();
    // Custom labels apply to this kind and to the single-button fallback: okButtonLabel "Delete"
    // without a cancel label gives {"Delete", "Cancel"}. A string kind not listed here falls
    // through to the last return.
    if (kind == "OkCancel") return {ok.value_or("Ok"), cancel.value_or("Cancel")};
    if (kind == "YesNo") return {"Yes", "No"};
    if (kind == "YesNoCancel") return {"Yes", "No", "Cancel"};
  } else if (buttons != args.end() && buttons->is_object()) {
    // The key is not looked at; the first entry with at least one string wins. {"x": ["Save",
    // "Discard"]} gives those two labels in that order, while {"x": []} ends in the single-button
    // fallback.
    for (const auto& [kind, labels] : buttons->items()) {
      std::vector<std::string> out;
      if (labels.is_string()) out.push_back(labels.get<std::string>());
      if (labels.is_array()) {
        for (const auto& l : labels) {
          if (l.is_string()) out.push_back(l.get<std::string>());
        }
      }
      if (!out.empty()) return out;
    }
  }
  return {ok.value_or("Ok")};
}

// Null when the calling window is not found; GTK then shows the dialog without a parent.
GtkWindow* parent_of(const AppHandle& app, const Invocation& call) {
  auto window = app.get_webview_window(call.window_label);
  return window ? window->gtk_window() : nullptr;
}

class DialogPlugin final : public Plugin {
 public:
  // The pointer becomes shared here because the DialogFacility made in start holds the same
  // backend, which has to live as long as either of them.
  explicit DialogPlugin(std::unique_ptr<DialogBackend> backend) : backend_(std::move(backend)) {}

  std::string_view name() const override { return "dialog"; }

  std::expected<void, std::string> start(const AppHandle& app) override {
    app.manage(std::make_shared<DialogFacility>(backend_));
    return {};
  }

  // True means the reply is settled, or captured by a dialog callback that settles it later; false
  // leaves an unknown command unanswered.
  bool handle(const AppHandle& app, Invocation& call, const Responder& reply) override {
    const auto& command = call.parts.command;
    if (command != "open" && command != "save" && command != "message") return false;
    auto args = call.args();
    if (!args) {
      reply.reject(args.error());
      return true;
    }
    if (command == "message") {
      MessageDialogOptions options;
      options.parent = parent_of(app, call);
      options.message = args->value("message", std::string());
      options.title = optional_string(*args, "title");
      options.kind = args->value("kind", std::string("info"));
      options.buttons = buttons_from(*args);
      backend_->message(options, [reply](std::string pressed) { reply.resolve(pressed); });
      return true;
    }
    // Missing or non-object options become an empty object, so the lookups below find nothing and
    // the defaults apply.
    const json::Value options = args->contains("options") && (*args)["options"].is_object()
                                    ? (*args)["options"]
                                    : json::Value::object();
    // Captured by value below, since the callbacks may run after handle has returned. It can be
    // null, and then picks are reported without widening file access.
    auto scope = app.try_state<FsScope>();
    if (command == "open") {
      OpenDialogOptions open;
      open.parent = parent_of(app, call);
      open.title = optional_string(options, "title");
      if (auto p = optional_string(options, "defaultPath")) open.default_path = fs::path(*p);
      open.filters = filters_from(options);
      open.multiple = options.value("multiple", false);
      open.directory = options.value("directory", false);
      open.recursive = options.value("recursive", false);
      // The options are captured whole because both the kind of grant and the shape of the reply
      // depend on them after this scope has ended.
      backend_->open(open, [reply, scope, open](std::vector<fs::path> picked) {
        if (picked.empty()) {
          reply.resolve(nullptr);
          return;
        }
        json::Value paths = json::Value::array();
        for (const auto& p : picked) {
          if (scope) {
            if (open.directory) {
              scope->allow_directory(p, open.recursive);
            } else {
              scope->allow_file(p);
            }
          }
          paths.push_back(p.string());
        }
        // The empty case has returned, so there is a first element. With `multiple` a single pick
        // is still an array, ["/tmp/a"]; without it the page gets the bare string "/tmp/a".
        reply.resolve(open.multiple ? paths : paths.front());
      });
      return true;
    }
    SaveDialogOptions save;
    save.parent = parent_of(app, call);
    save.title = optional_string(options, "title");
    if (auto p = optional_string(options, "defaultPath")) save.default_path = fs::path(*p);
    save.filters = filters_from(options);
    backend_->save(save, [reply, scope](std::optional<fs::path> picked) {
      if (!picked) {
        reply.resolve(nullptr);
        return;
      }
      // The grant is for a path, whether or not a file exists there yet, so that a later write to
      // the chosen name passes the scope check.
      if (scope) scope->allow_file(*picked);
      reply.resolve(picked->string());
    });
    return true;
  }

 private:
  std::shared_ptr<DialogBackend> backend_;
};

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    // A new filter has a floating reference, which the chooser takes over when the filter is
    // added, so nothing is released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::optional<fs::path>& path, bool saving) {
  if (!path) return;
  std::error_code ec;
  // The error_code overload does not throw; a path that is missing or cannot be examined counts as
  // no directory and goes on to the other branches.
  if (fs::is_directory(*path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
  } else if (saving) {
    // A file to be saved may not exist, so it cannot simply be selected: "/srv/out/a.txt" is split
    // into the folder "/srv/out" and the suggested name "a.txt". A bare "a.txt" sets the name and
    // leaves the folder to GTK.
    if (path->has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path->c_str());
  }
}

// Shows the chooser without blocking the loop; `done` receives what `picked` reads from it once
// the user accepts, an empty result otherwise, and the chooser is released after.
template <class Result>
void run_chooser(GtkFileChooserNative* native, std::function<void(Result)> done,
                 Result (*picked)(GtkFileChooser*)) {
  struct Request {
    GtkFileChooserNative* native;
    std::function<void(Result)> done;
    Result (*picked)(GtkFileChooser*);
  };
  // On the heap because this function returns while the dialog is still open; the response handler
  // owns it and deletes it.
  auto* request = new Request{native, std::move(done), picked};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* r = static_cast<Request*>(data);
                     Result result{};
                     if (response == GTK_RESPONSE_ACCEPT) result = r->picked(GTK_FILE_CHOOSER(dialog));
                     r->done(std::move(result));
                     // This drops the reference gtk_file_chooser_native_new gave the caller.
                     // Nothing else is sure to keep a native chooser alive, so releasing it before
                     // the response would lose the dialog, and `picked` has to read from it first.
                     g_object_unref(r->native);
                     delete r;
                   }),
                   request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

std::vector<fs::path> picked_files(GtkFileChooser* chooser) {
  std::vector<fs::path> picked;
  // The caller owns both the list and its strings: g_free releases each name once it is copied
  // into a path, and g_slist_free releases just the nodes.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    picked.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return picked;
}

std::optional<fs::path> picked_file(GtkFileChooser* chooser) {
  std::optional<fs::path> picked;
  // GTK returns null when the choice has no local file name; the result is then empty, the same as
  // a cancelled dialog.
  if (char* name = gtk_file_chooser_get_filename(chooser)) {
    picked = fs::path(name);
    g_free(name);
  }
  return picked;
}

class GtkDialogs final : public DialogBackend {
 public:
  void open(const OpenDialogOptions& options, std::function<void(std::vector<fs::path>)> done) override {
    const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The title is a temporary string that lives until this call ends, long enough for GTK to copy
    // it. The null labels select GTK's own button texts.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.value_or(options.directory ? "Select folder" : "Open file").c_str(), options.parent,
        action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    add_filters(chooser, options.filters);
    apply_default_path(chooser, options.default_path, false);
    run_chooser(native, std::move(done), picked_files);
  }

  void save(const SaveDialogOptions& options, std::function<void(std::optional<fs::path>)> done) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.value_or("Save file").c_str(), options.parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks before it accepts the name of an existing file, so a path that reaches `done` has
    // had that question answered.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    apply_default_path(chooser, options.default_path, true);
    run_chooser(native, std::move(done), picked_file);
  }

  void message(const MessageDialogOptions& options, std::function<void(std::string)> done) override {
    // Any kind other than "warning" and "error" is shown as information.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (options.kind == "error") type = GTK_MESSAGE_ERROR;
    // The text goes in as an argument to "%s", so a percent sign in a message is printed and not
    // read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(options.parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    // Buttons are added last-first so that the accepting one ends up where GTK puts defaults.
    for (std::size_t i = options.buttons.size(); i-- > 0;) {
      // The response id is the button's index. With {"Yes", "No", "Cancel"} the ids are 0, 1 and
      // 2, and they cannot clash with GTK's predefined responses, which are negative.
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[i].c_str(), static_cast<int>(i));
    }
    // The declining answer (the last button) is the default and has the focus: Enter, like
    // Escape and closing the window, leaves things as they were; the action takes a deliberate
    // press of its own button.
    if (!options.buttons.empty()) {
      const int declining = static_cast<int>(options.buttons.size() - 1);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), declining);
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), declining))
        gtk_widget_grab_focus(button);
    }
    struct Pending {
      std::vector<std::string> buttons;
      std::function<void(std::string)> done;
    };
    // The labels are copied because the caller's options may be gone by the time the user answers.
    auto* pending = new Pending{options.buttons, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       std::string pressed;
                       // Pressing "No" in a Yes/No/Cancel dialog gives 1 and so the label "No";
                       // Escape or closing the window gives a negative id and takes the other
                       // branch.
                       if (response >= 0 && static_cast<std::size_t>(response) < p->buttons.size()) {
                         pressed = p->buttons[static_cast<std::size_t>(response)];
                       } else {
                         // Closed without a button: the declining answer, the last button.
                         pressed = p->buttons.back();
                       }
                       p->done(pressed);
                       delete p;
                       // GTK itself holds the reference to a toplevel window, so this dialog is
                       // destroyed, where the native chooser is unreferenced.
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }
};

}  // namespace

std::unique_ptr<DialogBackend> gtk_dialog_backend() { return std::make_unique<GtkDialogs>(); }

// GTK calls belong on the main thread, and callers may be on another one. The task holds its own
// reference to the backend, and is mutable so that `done` can be moved out of it.
void DialogFacility::open(const AppHandle& app, OpenDialogOptions options,
                          std::function<void(std::vector<fs::path>)> done) const {
  app.run_on_main_thread([backend = backend_, options = std::move(options), done = std::move(done)]() mutable {
    backend->open(options, std::move(done));
  });
}

// Works as open does, with an empty optional for a cancelled dialog where open gives an empty
// list.
void DialogFacility::save(const AppHandle& app, SaveDialogOptions options,
                          std::function<void(std::optional<fs::path>)> done) const {
  app.run_on_main_thread([backend = backend_, options = std::move(options), done = std::move(done)]() mutable {
    backend->save(options, std::move(done));
  });
}

std::shared_ptr<Plugin> dialog_plugin(std::unique_ptr<DialogBackend> backend) {
  return std::make_shared<DialogPlugin>(std::move(backend));
}

}  // namespace zelk::webshell
