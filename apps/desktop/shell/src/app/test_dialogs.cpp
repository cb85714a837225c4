/*
 * Picks the dialog backend for the program: the GTK one, or a scripted one that takes its answers
 * from a text file. In the scripted one open and save dialogs go through next, message dialogs
 * through their own matching, and both end in take_first, which offers the first line to a
 * callback and rewrites the file when the callback takes it. The file itself is the only state, so
 * answers written while the program runs are seen by the next dialog.
 */
#include "app/test_dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/build_settings.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::app {
namespace {

class AnswerFileDialogs final : public webshell::DialogBackend {
 public:
  explicit AnswerFileDialogs(std::filesystem::path file) : file_(std::move(file)) {}
  void open(const webshell::OpenDialogOptions&, std::function<void(std::vector<std::filesystem::path>)> done) override {
    auto answer = next();
    if (answer) return done({*answer});
    done({});
  }
  // "proposed" saves under the name and folder the dialog proposes, as a person pressing Save does.
  void save(const webshell::SaveDialogOptions& options, std::function<void(std::optional<std::filesystem::path>)> done) override {
    auto answer = next();
    if (answer && *answer == "proposed") answer = options.default_path;
    done(answer);
  }
  void message(const webshell::MessageDialogOptions& options, std::function<void(std::string)> done) override {
    // Noted before the buttons are looked at, so a message without buttons is recorded too.
    note(options);
    if (options.buttons.empty()) return done(std::string());
    // With buttons "Delete" and "Keep", the line "decline" or "Keep" presses "Keep" and is used
    // up; a line "/tmp/a" stays for a later file dialog and "Delete" is pressed.
    auto pressed = take_first([&](const std::string& line) -> std::optional<std::string> {
      if (line == "decline") return options.buttons.back();
      for (const auto& label : options.buttons)
        if (line == label) return label;
      return std::nullopt;
    });
    done(pressed.value_or(options.buttons.front()));
  }

 private:
  // The first line, removed from the file; none for "cancel", an empty line or no file.
  std::optional<std::filesystem::path> next() {
    // This callback accepts whatever it is given, so "cancel" and an empty line are used up as
    // well.
    auto first = take_first([](const std::string& line) { return std::optional<std::string>(line); });
    if (!first || first->empty() || *first == "cancel") return std::nullopt;
    return std::filesystem::path(*first);
  }

  // What `accept` makes of the first line; the line is removed from the file only when it gives
  // something.
  template <class Accept>
  std::optional<std::string> take_first(Accept accept) {
    std::ifstream in(file_);
    std::string first;
    if (!in || !std::getline(in, first)) return std::nullopt;
    auto taken = accept(first);
    if (!taken) return std::nullopt;
    std::stringstream rest;
    // getline has already passed the first newline, so "a\nb\n" leaves "b\n" here. The rest must
    // be read before the same file is truncated below.
    rest << in.rdbuf();
    in.close();
    std::ofstream(file_, std::ios::trunc) << rest.str();
    return taken;
  }

  void note(const webshell::MessageDialogOptions& options) {
    common::json::Value shown{{"title", options.title ? common::json::Value(*options.title) : common::json::Value(nullptr)},
                              {"message", options.message},
                              {"kind", options.kind},
                              {"buttons", options.buttons}};
    std::ofstream(file_.string() + ".shown", std::ios::app) << shown.dump() << "\n";
  }

  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<webshell::DialogBackend> dialog_backend() {
  if (config::build::test_hooks) {
    if (const char* file = std::getenv("ZELK_TEST_DIALOG_ANSWERS"); file && *file)
      return std::make_unique<AnswerFileDialogs>(file);
  }
  return webshell::gtk_dialog_backend();
}

}  // namespace zelk::desktop::app
