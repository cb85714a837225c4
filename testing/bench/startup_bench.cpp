// Start-up and idle memory of the program beside a bare WebKitGTK window showing the same entry
// page (zelk_minimal_window). Each launch runs from a fresh, private home (its own XDG folders),
// so the program's first-run work is part of the cold figure; the same home is then started a
// second time for the warm figure. Both programs report the entry page's first script through
// the probe file that ZELK_TEST_FIRST_SCRIPT_PROBE names. Launches alternate between the two.
//
// Time: from just before exec to the page's first script (the page's clock, since the epoch).
// Memory: the proportional set size (Pss of /proc/<pid>/smaps_rollup) of the process and its
// WebKit child processes, a settle time after the first script, on the cold launch; the daemon
// the program supervises is a program of its own and not counted.
//
//   zelk_startup_bench --program <Zelk> --minimal <zelk_minimal_window> --dist <web UI dist>
//                      --scratch <private folder> [--launches 15] [--settle 5]
// Needs a display and a session bus (run-startup-bench.sh) and, for the program's stand-in
// peers, the environment scripts/run sets up (the wrapper does it).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::bench::fresh_private_dir;
using zelk::test::bench::median;

// The median, or NaN when every sample was left out.
double mid(const std::vector<double>& v) { return v.empty() ? std::nan("") : median(v); }

double now_epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Memory {
  double pss_mib = 0;
  double rss_mib = 0;
  double own_pss_mib = 0;  // the program's own process alone
  int processes = 0;
  int web_processes = 0;
};

// kB figure of a "Name:   123 kB" line in smaps_rollup.
double rollup_kib(const std::string& text, const char* name) {
  const auto at = text.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return 0;
  return std::atof(text.c_str() + at + std::strlen(name) + 2);
}

struct ProcessTable {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
};

ProcessTable process_table() {
  ProcessTable table;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      const std::string stat = read_file(fs::path("/proc") / entry->d_name / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      table.names[pid] = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      table.children[parent].push_back(pid);
    }
    ::closedir(dir);
  }
  return table;
}

// The process's descendants, nearest first.
std::vector<pid_t> descendants(const ProcessTable& table, pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (auto it = table.children.find(pid); it != table.children.end()) {
      for (pid_t child : it->second) {
        found.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return found;
}

// The process and those of its descendants that are WebKit's helper processes (their names are
// cut to 15 characters: "WebKitWebProces", "WebKitNetworkPr").
Memory memory_of(pid_t root) {
  const ProcessTable table = process_table();
  std::vector<pid_t> counted{root};
  int total_web = 0;
  for (pid_t pid : descendants(table, root)) {
    if (table.names.at(pid).starts_with("WebKit")) counted.push_back(pid);
    if (table.names.at(pid).starts_with("WebKitWebProces")) ++total_web;
  }
  Memory total;
  total.web_processes = total_web;
  for (pid_t pid : counted) {
    const std::string rollup = "\n" + read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    const double pss = rollup_kib(rollup, "Pss") / 1024;
    total.pss_mib += pss;
    if (pid == root) total.own_pss_mib = pss;
    total.rss_mib += rollup_kib(rollup, "Rss") / 1024;
    ++total.processes;
  }
  return total;
}

struct Program {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> cold_ms, warm_ms, pss_mib, rss_mib, own_pss_mib;
  int processes = 0;
};

struct Launch {
  std::optional<double> first_script_ms;
  Memory memory;
};

// Whether the process still runs; a zombie has ended already (whoever inherited it reaps it).
bool running(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The daemons the program started in this home, noted by the stand-in daemon, still running.
void stop_daemons(const fs::path& record) {
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("\"pid\":");
    if (at == std::string::npos) continue;
    const pid_t pid = std::atoi(line.c_str() + at + 6);
    // Only a process still running a daemon of a payload (the pid may have been reused).
    std::error_code error;
    const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).string();
    if (error || exe.find("/runtime/") == std::string::npos) continue;
    if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
      for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
}

Launch launch(const Program& program, const fs::path& home, double settle_s, bool measure_memory) {
  const fs::path probe = home / "first-script.txt";
  fs::remove(probe);
  const fs::path record = home / "zelkd-launches.jsonl";
  const double started = now_epoch_ms();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // The daemon's socket and lock live in the runtime folder: a shared one would find the
    // daemon of another run (and refuse it as not ours) instead of starting this run's own.
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    ::setenv("HOME", (home / "user").c_str(), 1);
    ::setenv("ZELK_TEST_FIRST_SCRIPT_PROBE", probe.c_str(), 1);
    ::setenv("ZELKD_STANDIN_RECORD", record.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  Launch result;
  // The probe line carries the page's own time, so how soon it is noticed does not matter.
  for (int i = 0; i < 6000 && !result.first_script_ms; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(read_file(probe));
    std::string word;
    double at = 0;
    if (in >> word >> at && word == "first-script") result.first_script_ms = at - started;
    int status;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "%s ended before its first script (status %d)\n", program.label.c_str(), status);
      stop_daemons(record);
      return result;
    }
  }
  if (result.first_script_ms && measure_memory) {
    std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
    result.memory = memory_of(child);
  }
  // WebKit's processes end on their own once the program is gone, but not at once: the next
  // launch waits for them, so none of them runs beside it or writes into a removed home.
  const std::vector<pid_t> helpers = descendants(process_table(), child);
  ::kill(child, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    std::fprintf(stderr, "%s did not end on SIGTERM; killed\n", program.label.c_str());
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  stop_daemons(record);
  for (pid_t pid : helpers) {
    for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  return result;
}

void make_home(const fs::path& home) {
  fresh_private_dir(home);
  for (const char* sub : {"data", "config", "cache", "state", "runtime", "user"}) {
    fs::create_directory(home / sub);
    fs::permissions(home / sub, fs::perms::owner_all, fs::perm_options::replace);
  }
}

std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zelk, minimal, dist;
  fs::path scratch;
  int launches = 15;
  double settle = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--program") zelk = argv[i + 1];
    else if (name == "--minimal") minimal = argv[i + 1];
    else if (name == "--dist") dist = argv[i + 1];
    else if (name == "--scratch") scratch = argv[i + 1];
    else if (name == "--launches") launches = std::atoi(argv[i + 1]);
    else if (name == "--settle") settle = std::atof(argv[i + 1]);
  }
  if (zelk.empty() || minimal.empty() || dist.empty() || scratch.empty() || launches < 1) {
    std::fprintf(stderr, "usage: %s --program <Zelk> --minimal <window> --dist <folder> --scratch <folder> "
                         "[--launches N] [--settle S]\n", argv[0]);
    return 2;
  }
  Program programs[2] = {{"Zelk", {zelk}}, {"minimal window", {minimal, dist}}};
  const std::string load_before = load_average();
  for (int round = 0; round < launches; ++round) {
    // Alternating which goes first keeps a drift in the machine's load from favouring one.
    for (int k = 0; k < 2; ++k) {
      Program& program = programs[(round + k) % 2];
      const fs::path home = scratch / "home";
      make_home(home);
      const Launch cold = launch(program, home, settle, true);
      const Launch warm = launch(program, home, settle, false);
      fs::remove_all(home);
      if (!cold.first_script_ms || !warm.first_script_ms) {
        std::fprintf(stderr, "%s: no first script on launch %d\n", program.label.c_str(), round + 1);
        return 1;
      }
      program.cold_ms.push_back(*cold.first_script_ms);
      program.warm_ms.push_back(*warm.first_script_ms);
      // A page without its web process at that moment (it ended and WebKit makes another) is no
      // idle figure: noted, and left out of the memory medians.
      if (cold.memory.web_processes > 0) {
        program.pss_mib.push_back(cold.memory.pss_mib);
        program.rss_mib.push_back(cold.memory.rss_mib);
        program.own_pss_mib.push_back(cold.memory.own_pss_mib);
      } else {
        std::printf("note: %s had no web process when its memory was read; that sample is left out\n",
                    program.label.c_str());
      }
      program.processes = cold.memory.processes;
      std::printf("launch %2d %-14s cold %7s ms  warm %7s ms  pss %6s MiB (own %6s)  rss %6s MiB  (%d processes)\n",
                  round + 1, program.label.c_str(), fixed(*cold.first_script_ms).c_str(),
                  fixed(*warm.first_script_ms).c_str(), fixed(cold.memory.pss_mib).c_str(),
                  fixed(cold.memory.own_pss_mib).c_str(), fixed(cold.memory.rss_mib).c_str(), cold.memory.processes);
      std::fflush(stdout);
    }
  }
  std::printf("\nload average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  std::printf("%-16s %14s %14s %14s %14s %14s\n", "median of", "cold start ms", "warm start ms", "idle pss MiB",
              "idle rss MiB", "own pss MiB");
  for (const auto& p : programs) {
    std::printf("%-16s %14s %14s %14s %14s %14s\n", p.label.c_str(), fixed(mid(p.cold_ms)).c_str(),
                fixed(mid(p.warm_ms)).c_str(), fixed(mid(p.pss_mib)).c_str(), fixed(mid(p.rss_mib)).c_str(),
                fixed(mid(p.own_pss_mib)).c_str());
  }
  auto ratio = [&](const std::vector<double> Program::*field) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", mid(programs[0].*field) / mid(programs[1].*field));
    return std::string(buf);
  };
  std::printf("%-16s %14s %14s %14s %14s %14s\n", "ratio", ratio(&Program::cold_ms).c_str(),
              ratio(&Program::warm_ms).c_str(), ratio(&Program::pss_mib).c_str(), ratio(&Program::rss_mib).c_str(),
              ratio(&Program::own_pss_mib).c_str());
  return 0;
}
