// A recovery-file dialog provider for tests: it records what was asked and answers from a thread
// of its own, as the main loop would.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "native_sync/dialogs.hpp"

namespace zelk::desktop::native_sync::testing {

class ScriptedProvider final : public RecoveryDialogProvider {
 public:
  std::optional<DialogResult> answer;  // none: the answer function is dropped unanswered
  webshell::SaveDialogOptions saved;
  webshell::OpenDialogOptions opened;
  std::atomic<int> calls{0};
  void save(webshell::SaveDialogOptions options, std::function<void(DialogResult)> done) override {
    saved = std::move(options);
    reply(std::move(done));
  }
  void open(webshell::OpenDialogOptions options, std::function<void(DialogResult)> done) override {
    opened = std::move(options);
    reply(std::move(done));
  }

 private:
  void reply(std::function<void(DialogResult)> done) {
    ++calls;
    std::thread([done = std::move(done), answer = answer]() mutable {
      if (answer) done(*answer);
    }).detach();
  }
};

}  // namespace zelk::desktop::native_sync::testing
