#include "app/test_dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/build_settings.hpp"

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
    done(options.buttons.empty() ? std::string() : options.buttons.front());
  }

 private:
  // The first line, removed from the file; none for "cancel", an empty line or no file.
  std::optional<std::filesystem::path> next() {
    std::ifstream in(file_);
    std::string first;
    if (!in || !std::getline(in, first)) return std::nullopt;
    std::stringstream rest;
    rest << in.rdbuf();
    in.close();
    std::ofstream(file_, std::ios::trunc) << rest.str();
    if (first.empty() || first == "cancel") return std::nullopt;
    return std::filesystem::path(first);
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
