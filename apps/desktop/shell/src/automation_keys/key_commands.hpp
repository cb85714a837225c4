// What the automation key commands share across calls: the key store lock, which keeps key
// creation, resumption, the local listing and the copy-once command from overlapping, and the
// copy window, the keys this run created that may still be copied once to the clipboard. Both
// are process-wide; a test may manage its own `KeyCommands` (with its own clocks and way to the
// main thread) and the commands then use that one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/common/clock.hpp"
#include "zelk/common/sleep_clock.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

inline constexpr std::string_view CLIPBOARD = "automation.clipboard";
inline constexpr std::string_view NOT_READY = "automation.not_ready";
inline constexpr std::string_view TOKEN_UNCHANGED = "automation.token_unchanged";

// How long a created key may be copied, and how long a copy stays on the clipboard.
inline constexpr std::chrono::seconds COPY_WINDOW{900};
inline constexpr std::chrono::seconds CLIPBOARD_LIFETIME{60};

// Queues work for the main thread; false when the hand-off is refused.
using MainThreadPost = std::function<bool(std::function<void()>)>;

class KeyCommands {
 public:
  // `clock` counts the copy window and sleeps the clipboard's lifetime; `post` reaches the main
  // thread (by default the window shell's facility).
  explicit KeyCommands(const common::SleepClock& clock = common::system_sleep_clock(), MainThreadPost post = {})
      : clock_(clock), post_(std::move(post)) {}

  common::AsyncMutex& store_lock() { return store_lock_; }
  const common::SleepClock& clock() const { return clock_; }
  bool post_to_main(const webshell::AppHandle& app, std::function<void()> fn) const;

  // The copy window. A section left by an exception poisons it: adding is then skipped, and
  // looking up or removing answers none.
  void add_copyable(std::string_view key_id);
  // Prunes entries older than the window (one aged exactly 900 s stays), then whether the id is
  // in it; none when poisoned.
  std::optional<bool> copyable(std::string_view key_id);
  // False when poisoned.
  bool remove_copyable(std::string_view key_id);

 private:
  template <class Fn>
  auto in_window(Fn&& fn) -> std::optional<decltype(fn())>;

  const common::SleepClock& clock_;
  MainThreadPost post_;
  common::AsyncMutex store_lock_{"automation key store"};
  std::mutex window_mutex_;
  bool window_poisoned_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> window_;
};

// The test's own `KeyCommands` when it manages one, else the process-wide one.
KeyCommands& key_commands(const webshell::AppHandle& app);

}  // namespace zelk::desktop::automation_keys
