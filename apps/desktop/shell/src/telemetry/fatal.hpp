// The process's fatal-error hook: what runs when a thread crashes, by a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) or by an exception that reaches std::terminate.
// It owns the one hook slot, the terminate handler, the signal handlers and the watcher thread
// that runs the hook on behalf of a thread stopped in a signal handler. The signal handler itself
// only records the crash and wakes the watcher with async-signal-safe calls, waits a bounded time
// and then hands the signal on to whatever handled it before (or the default action), so a lock
// the crashed thread still held can cost the report but never hang the process. It must not
// capture, scrub or send reports itself: hooks do that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::desktop::telemetry::fatal {

struct FatalError {
  enum class Kind { Signal, Exception };
  Kind kind = Kind::Signal;
  int signal = 0;              // Kind::Signal: the signal number
  std::string name;            // "SIGSEGV", or the exception's type
  std::string description;     // "Segmentation fault", or the exception's message
  std::uint64_t thread_id = 0;  // the kernel thread id of the failing thread
  std::string thread_name;
  std::vector<std::uintptr_t> frames;  // innermost first
};

using Hook = std::function<void(const FatalError&)>;

// Installs the terminate handler, the signal handlers and the watcher; later calls do nothing.
void install_handlers();

// The hook slot. A new hook that wants to keep the current one takes it and calls it itself.
[[nodiscard]] Hook take_hook();
void set_hook(Hook hook);

// The longest a crashed thread waits for its hook before the crash goes on.
inline constexpr int kHookWaitMs = 3'000;

// The calling thread's frames, innermost first, without this function's own.
std::vector<std::uintptr_t> current_frames(std::size_t skip = 0);

}  // namespace zelk::desktop::telemetry::fatal
