#include "telemetry/fatal.hpp"
#include "telemetry/demangle.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "zelk/common/sync.hpp"

namespace zelk::desktop::telemetry::fatal {
namespace {

constexpr std::array kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;

common::NamedMutex g_hook_mutex{"fatal hook"};
Hook g_hook;

Hook copy_hook() {
  auto guard = g_hook_mutex.lock();
  return g_hook;
}

// A hook that fails must not turn one crash into another one on the watcher.
void run_hook(const FatalError& error) {
  try {
    if (Hook hook = copy_hook()) hook(error);
  } catch (...) {
  }
}

// What the signal handler records for the watcher; written only by the one thread that wins
// `g_state`, read by the watcher after the wake-up byte.
struct CrashRecord {
  int signal = 0;
  pid_t tid = 0;
  int frame_count = 0;
  void* frames[kMaxFrames] = {};
};
CrashRecord g_record;

// 0: no crash yet; 1: a crash is being reported; 2: reported (or given up).
std::atomic<int> g_state{0};
std::atomic<pid_t> g_reporting_tid{0};
std::atomic<pid_t> g_watcher_tid{0};
pid_t g_installed_pid = 0;
int g_wake_write = -1;
int g_wake_read = -1;
int g_done_write = -1;
int g_done_read = -1;
struct sigaction g_previous[kSignals.size()];
std::terminate_handler g_previous_terminate = nullptr;
alignas(16) char g_alt_stack[64 * 1024];

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
  }
  return "signal";
}

std::string thread_name_of(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

int index_of(int sig) {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

void wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
  }
}

// Hands the signal on: to the handler that was there before ours, else to the default action.
// For a fault the default action then happens when the instruction runs again; for a sent signal
// it is raised again for this thread and delivered once the handler returns.
void pass_on(int sig, siginfo_t* info, void* context) {
  const int i = index_of(sig);
  if (i >= 0) {
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
    } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
               prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(sig);
    }
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_tid(), sig);
}

// Only async-signal-safe calls: atomics, write, poll, sigaction, syscall; backtrace() is primed at
// installation so that it does not load the unwinder here.
void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t tid = current_tid();
  // A child forked without exec shares the watcher's pipe but not the watcher: hand the signal on.
  if (::getpid() != g_installed_pid) {
    pass_on(sig, info, context);
    errno = saved_errno;
    return;
  }
  int expected = 0;
  if (!g_state.compare_exchange_strong(expected, 1)) {
    // Another crash is being reported. The watcher itself, or the thread that is reporting,
    // must not wait for itself; any other thread gives the report its time first.
    if (expected == 1 && tid != g_watcher_tid.load() && tid != g_reporting_tid.load())
      for (int waited = 0; g_state.load() == 1 && waited < kHookWaitMs; waited += 50)
        wait_readable(-1, 50);
    pass_on(sig, info, context);
    errno = saved_errno;
    return;
  }
  g_reporting_tid.store(tid);
  g_record.signal = sig;
  g_record.tid = tid;
  int n = ::backtrace(g_record.frames, kMaxFrames);
  // Start at the faulting instruction, dropping this handler and the signal trampoline.
  const auto* uc = static_cast<const ucontext_t*>(context);
  void* fault_ip = uc ? reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]) : nullptr;
  int start = 0;
  for (int i = 0; i < n; ++i) {
    if (g_record.frames[i] == fault_ip) {
      start = i;
      break;
    }
  }
  if (start > 0) {
    std::memmove(g_record.frames, g_record.frames + start,
                 static_cast<std::size_t>(n - start) * sizeof(void*));
    n -= start;
  }
  g_record.frame_count = n;
  const char byte = 1;
  if (g_wake_write >= 0 && ::write(g_wake_write, &byte, 1) == 1) wait_readable(g_done_read, kHookWaitMs);
  g_state.store(2);
  pass_on(sig, info, context);
  errno = saved_errno;
}

void watcher_main() {
  g_watcher_tid.store(current_tid());
  ::pthread_setname_np(::pthread_self(), "crash-watch");
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_wake_read, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    FatalError error;
    error.kind = FatalError::Kind::Signal;
    error.signal = g_record.signal;
    error.name = signal_name(g_record.signal);
    error.description = ::strsignal(g_record.signal);
    error.thread_id = static_cast<std::uint64_t>(g_record.tid);
    error.thread_name = thread_name_of(g_record.tid);
    for (int i = 0; i < g_record.frame_count; ++i)
      error.frames.push_back(reinterpret_cast<std::uintptr_t>(g_record.frames[i]));
    run_hook(error);
    const char done = 1;
    [[maybe_unused]] auto ignored = ::write(g_done_write, &done, 1);
  }
}


[[noreturn]] void on_terminate() {
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1)) {
    g_reporting_tid.store(current_tid());
    FatalError error;
    error.kind = FatalError::Kind::Exception;
    error.thread_id = static_cast<std::uint64_t>(current_tid());
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) error.thread_name = name;
    error.frames = current_frames(1);
    if (std::exception_ptr current = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      error.name = type ? telemetry::demangle(type->name()) : "exception";
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        error.description = e.what();
      } catch (...) {
        error.description = "an exception of an unknown type";
      }
    } else {
      error.name = "std::terminate";
      error.description = "terminate called without an active exception";
    }
    run_hook(error);
    g_state.store(2);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::vector<std::uintptr_t> current_frames(std::size_t skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::vector<std::uintptr_t> out;
  for (int i = static_cast<int>(skip) + 1; i < n; ++i)
    out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the unwinder now: the first backtrace() may allocate, which a signal handler must not.
    void* prime[4];
    ::backtrace(prime, 4);

    int wake[2], done[2];
    if (::pipe2(wake, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    g_wake_read = wake[0];
    g_wake_write = wake[1];
    g_done_read = done[0];
    g_done_write = done[1];
    g_installed_pid = ::getpid();
    std::thread(watcher_main).detach();

    g_previous_terminate = std::set_terminate(on_terminate);

    stack_t alt = {};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);

    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction action = {};
      action.sa_sigaction = on_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
  });
}

Hook take_hook() {
  auto guard = g_hook_mutex.lock();
  return std::exchange(g_hook, Hook{});
}

void set_hook(Hook hook) {
  auto guard = g_hook_mutex.lock();
  g_hook = std::move(hook);
}

}  // namespace zelk::desktop::telemetry::fatal
