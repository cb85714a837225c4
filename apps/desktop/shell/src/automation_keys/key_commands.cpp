/*
 * Keeps the window of recently created keys behind one mutex and finds the `KeyCommands` the
 * commands share. Window access goes through `in_window`, which takes the lock and turns an
 * exception into a lasting poisoned state.
 */
#include "automation_keys/key_commands.hpp"

namespace zelk::desktop::automation_keys {

bool KeyCommands::post_to_main(const webshell::AppHandle& app, std::function<void()> fn) const {
  if (post_) return post_(std::move(fn));
  return app.run_on_main_thread(std::move(fn));
}

template <class Fn>
auto KeyCommands::in_window(Fn&& fn) -> std::optional<decltype(fn())> {
  std::lock_guard lock(window_mutex_);
  if (window_poisoned_) return std::nullopt;
  try {
    return fn();
  } catch (...) {
    window_poisoned_ = true;
    return std::nullopt;
  }
}

void KeyCommands::add_copyable(std::string_view key_id) {
  const auto now = clock_.now();
  (void)in_window([&] {
    // Adding an id again replaces its time, so its window starts afresh.
    window_.insert_or_assign(std::string(key_id), now);
    return true;
  });
}

std::optional<bool> KeyCommands::copyable(std::string_view key_id) {
  const auto now = clock_.now();
  return in_window([&] {
    for (auto it = window_.begin(); it != window_.end();) {
      // `now` was read before the lock was taken, so an entry added in between can carry a later
      // time. Its age then counts as zero.
      const auto age = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
      it = age > COPY_WINDOW ? window_.erase(it) : std::next(it);
    }
    return window_.find(key_id) != window_.end();
  });
}

bool KeyCommands::remove_copyable(std::string_view key_id) {
  return in_window([&] {
           if (auto it = window_.find(key_id); it != window_.end()) window_.erase(it);
           return true;
         })
      .has_value();
}

KeyCommands& key_commands(const webshell::AppHandle& app) {
  if (auto own = app.try_state<KeyCommands>()) return *own;
  static KeyCommands process_wide;
  return process_wide;
}

}  // namespace zelk::desktop::automation_keys
