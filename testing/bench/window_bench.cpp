// Benchmark of the window shell with the program's real context (embedded web UI, policy, access
// list): command round trips with a 1 KiB and a 32 MiB reply, as JSON and as bytes, and the time
// from process start to the entry page's first script. Not a test: it prints figures.
//
//   zelk_window_bench [--launches N]      (needs a display; see run-window-bench.sh)
//   zelk_window_bench --flood [R]         R rounds (default 3), alternating, of one launch whose
//                                         page asks 500 replies of 1 MiB at once, each taking its
//                                         room in a reply budget of the daemon API client's size
//                                         and keeping it until the page has read the reply, beside
//                                         one whose replies give it back when they answer; prints
//                                         the program's peak resident size above idle for both
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/reply_budget.hpp"
#include "config/config.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/webshell/app.hpp"
#include "zelk/webshell/first_script_probe.hpp"
#include "zelk/webshell/plugins.hpp"

namespace {

namespace json = zelk::common::json;
using zelk::webshell::AppHandle;
using zelk::webshell::Invocation;
using zelk::webshell::Responder;

double now_epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

constexpr const char* kRoundTrips = R"JS((async function () {
  const shell = window.__WEBSHELL__;
  const results = {};
  const cases = [["1KiB json", 1024, "json", 300], ["1KiB bytes", 1024, "bytes", 300],
                 ["32MiB json", 32 * 1024 * 1024, "json", 12], ["32MiB bytes", 32 * 1024 * 1024, "bytes", 12]];
  for (const [name, size, kind, runs] of cases) {
    const times = [];
    let total = 0;
    for (let i = 0; i < runs + 2; i++) {
      const t0 = performance.now();
      const reply = await shell.invoke("bench_reply", { size, kind });
      const t1 = performance.now();
      const got = kind === "json" ? reply.length : reply.byteLength;
      if (got !== size) throw new Error(name + ": got " + got + " bytes");
      if (i >= 2) {
        times.push(t1 - t0);
        total += t1 - t0;
      }
    }
    times.sort((a, b) => a - b);
    results[name] = { runs, mean: total / runs, min: times[0], median: times[Math.floor(times.length / 2)],
                      p95: times[Math.min(times.length - 1, Math.floor(times.length * 0.95))] };
  }
  await shell.invoke("bench_result", { results });
})().catch((e) => window.__WEBSHELL__.invoke("bench_result", { error: String(e) }));)JS";

// 500 replies of 1 MiB asked at once; the page checks each is whole.
constexpr const char* kFlood = R"JS((async function () {
  const shell = window.__WEBSHELL__;
  const idle = await shell.invoke("bench_idle", {});
  const t0 = performance.now();
  let done = false;
  const all = Promise.all(Array.from({ length: 500 }, () => shell.invoke("bench_room_reply", {})))
    .finally(() => { done = true; });
  // A command answered in place, asked every 20 ms meanwhile: its slowest answer.
  let slowest = 0, slowestAt = 0, asked = 0;
  while (!done) {
    const a = performance.now();
    await shell.invoke("bench_in_place", {});
    if (performance.now() - a > slowest) [slowest, slowestAt] = [performance.now() - a, a - t0];
    asked++;
    await new Promise((r) => setTimeout(r, 20));
  }
  const replies = await all;
  const whole = replies.filter((r) => r.length === 1048576).length;
  await shell.invoke("bench_flood_result", { idle, whole, ms: performance.now() - t0, slowest, slowestAt, asked });
})().catch((e) => window.__WEBSHELL__.invoke("bench_result", { error: String(e) }));)JS";

// The peak resident size of this process, in MiB.
double peak_resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  std::fclose(status);
  return kib / 1024;
}

struct Bench {
  enum class Flood { none, kept, dropped };
  Flood flood = Flood::none;
  // The daemon API client's budget (128 MiB shared, the overflow pool unused here).
  zelk::desktop::api::ReplyBudget budget{128u << 20, 64u << 20};
  bool startup_only = false;
  // Where a flood's child appends its figures for the parent's summary.
  std::string figures_file;
  double start_ms = 0;
  double main_ms = 0;
  int code = 0;
};

std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The entry page's first script has run (`at`: the page's clock, ms since the epoch).
void first_script(Bench& bench, const AppHandle& app, double at) {
  if (bench.startup_only) {
    std::printf("first script after %s ms from launch, %s ms from main\n", fixed(at - bench.start_ms).c_str(),
                fixed(at - bench.main_ms).c_str());
    std::fflush(stdout);
    app.exit(0);
    return;
  }
  // The page goes on loading its main script; the round trips start once it has rendered.
  auto window = app.get_webview_window("main");
  auto run = [](gpointer data) -> gboolean {
    auto* view = static_cast<WebKitWebView*>(data);
    const bool flood = g_object_get_data(G_OBJECT(view), "bench-flood") != nullptr;
    webkit_web_view_evaluate_javascript(view, flood ? kFlood : kRoundTrips, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  };
  if (bench.flood != Bench::Flood::none) g_object_set_data(G_OBJECT(window->webview()), "bench-flood", &bench);
  g_timeout_add(1000, run, window->webview());
}

bool handle(Bench& bench, const AppHandle& app, Invocation& call, const Responder& reply) {
  auto args = call.args();
  if (!args) return false;
  if (call.name == "bench_reply") {
    const auto size = (*args)["size"].get<std::size_t>();
    if ((*args)["kind"] == "bytes") {
      reply.resolve_bytes(zelk::common::SecretBuffer(size));
    } else {
      // A JSON text of `size` characters, as a daemon reply body would come pre-serialised.
      zelk::common::SecretBuffer text(size + 2);
      std::memset(text.data(), 'a', text.size());
      text[0] = '"';
      text[text.size() - 1] = '"';
      reply.resolve_json_text(std::move(text));
    }
    return true;
  }
  if (call.name == "bench_in_place") {
    reply.resolve(true);
    return true;
  }
  if (call.name == "bench_idle") {
    reply.resolve(peak_resident_mib());
    return true;
  }
  if (call.name == "bench_room_reply") {
    // Room first, as the daemon API client takes it before it reads a body; then the body.
    boost::asio::co_spawn(
        app.runtime().io_context(),
        [&bench, reply]() -> boost::asio::awaitable<void> {
          auto room = co_await bench.budget.reserve((1u << 20) + 1, std::chrono::steady_clock::now() + std::chrono::seconds(90));
          if (!room) co_return reply.reject("no room");
          zelk::common::SecretBuffer text((1u << 20) + 2);
          std::memset(text.data(), 'a', text.size());
          text[0] = '"';
          text[text.size() - 1] = '"';
          if (bench.flood == Bench::Flood::kept) {
            reply.resolve_json_text(std::move(text), std::make_shared<zelk::desktop::api::ReplyBudget::Grant>(std::move(*room)));
          } else {
            room.reset();
            reply.resolve_json_text(std::move(text));
          }
        },
        boost::asio::detached);
    return true;
  }
  if (call.name == "bench_flood_result") {
    const auto figures = bench.budget.shared_figures();
    std::printf("flood %-7s %d of 500 whole in %s ms, in-place answer slowest %s ms (of %d, asked at %s ms); peak resident %s MiB above idle (%s MiB); budget peak %s MiB, %zu waited\n",
                bench.flood == Bench::Flood::kept ? "kept" : "dropped", (*args)["whole"].get<int>(),
                fixed((*args)["ms"].get<double>()).c_str(), fixed((*args)["slowest"].get<double>()).c_str(), (*args)["asked"].get<int>(),
                fixed((*args)["slowestAt"].get<double>()).c_str(), fixed(peak_resident_mib() - (*args)["idle"].get<double>()).c_str(),
                fixed((*args)["idle"].get<double>()).c_str(), fixed(figures.peak / 1048576.0).c_str(), figures.waited);
    std::fflush(stdout);
    if (std::FILE* out = bench.figures_file.empty() ? nullptr : std::fopen(bench.figures_file.c_str(), "a")) {
      std::fprintf(out, "%d %f %f %f\n", bench.flood == Bench::Flood::kept ? 1 : 0, (*args)["slowest"].get<double>(),
                   peak_resident_mib() - (*args)["idle"].get<double>(), (*args)["ms"].get<double>());
      std::fclose(out);
    }
    reply.resolve(nullptr);
    app.exit(0);
    return true;
  }
  if (call.name == "bench_result") {
    if (args->contains("error")) {
      std::printf("error %s\n", (*args)["error"].get<std::string>().c_str());
      bench.code = 1;
    } else {
      for (const auto& [name, r] : (*args)["results"].items()) {
        std::printf("round trip %-12s runs %3d  mean %8s ms  min %8s ms  median %8s ms  p95 %8s ms\n",
                    name.c_str(), r["runs"].get<int>(), fixed(r["mean"].get<double>()).c_str(),
                    fixed(r["min"].get<double>()).c_str(),
                    fixed(r["median"].get<double>()).c_str(), fixed(r["p95"].get<double>()).c_str());
      }
    }
    std::fflush(stdout);
    reply.resolve(nullptr);
    app.exit(0);
    return true;
  }
  return false;
}

// Adds the shared first-script probe before the window loads its page.
class ProbePlugin final : public zelk::webshell::Plugin {
 public:
  explicit ProbePlugin(Bench& bench) : bench_(bench) {}
  std::string_view name() const override { return "bench"; }
  std::expected<void, std::string> start(const AppHandle& app) override {
    for (auto* manager : app.user_content_managers())
      zelk::webshell::probe::add_first_script_probe(manager, [this, app](double at) { first_script(bench_, app, at); });
    return {};
  }
  bool handle(const AppHandle&, Invocation&, const Responder&) override { return false; }

 private:
  Bench& bench_;
};

int run_once(Bench& bench) {
  auto context = zelk::desktop::config::build_context();
  if (!context) return 2;
  auto builder = zelk::webshell::Builder::create();
  if (!builder) return 2;
  builder->plugin(std::make_shared<ProbePlugin>(bench))
      .plugin(zelk::webshell::dialog_plugin())
      .plugin(zelk::webshell::fs_plugin())
      .plugin(zelk::webshell::process_plugin())
      .invoke_handler([&bench](const AppHandle& app, Invocation& call, const Responder& reply) {
        return handle(bench, app, call, reply);
      });
  auto app = builder->build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  app->run([](const AppHandle&, zelk::webshell::RunEvent&) {});
  return bench.code;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.main_ms = now_epoch_ms();
  int launches = 5;
  int flood_rounds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--startup-only") == 0) bench.startup_only = true;
    if (std::strcmp(argv[i], "--flood") == 0) flood_rounds = i + 1 < argc ? std::atoi(argv[++i]) : 3;
    if (std::strcmp(argv[i], "--flood-once") == 0 && i + 1 < argc)
      bench.flood = std::strcmp(argv[++i], "kept") == 0 ? Bench::Flood::kept : Bench::Flood::dropped;
    if (std::strcmp(argv[i], "--launches") == 0 && i + 1 < argc) launches = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--started-at") == 0 && i + 1 < argc) bench.start_ms = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) bench.figures_file = argv[++i];
  }
  if (bench.startup_only || bench.flood != Bench::Flood::none) return run_once(bench);
  // Each flood in a fresh process, so each peak is its own; kept and dropped alternate.
  if (flood_rounds > 0) {
    char figures[] = "/tmp/zelk-window-bench-XXXXXX";
    const int fd = mkstemp(figures);
    if (fd < 0) return 2;
    close(fd);
    for (int i = 0; i < 2 * flood_rounds; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        execl("/proc/self/exe", argv[0], "--flood-once", i % 2 ? "dropped" : "kept", "--figures", figures,
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
    }
    // Medians of each side and their ratios: the machine is shared, so single figures wander.
    std::vector<double> slowest[2], peak[2], whole[2];
    if (std::FILE* in = std::fopen(figures, "r")) {
      int kept = 0;
      double s = 0, p = 0, ms = 0;
      while (std::fscanf(in, "%d %lf %lf %lf", &kept, &s, &p, &ms) == 4) {
        slowest[kept].push_back(s);
        peak[kept].push_back(p);
        whole[kept].push_back(ms);
      }
      std::fclose(in);
    }
    std::remove(figures);
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double load = [] {
      double l = 0;
      if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
      }
      return l;
    }();
    std::printf("flood medians, kept / dropped: in-place slowest %s / %s ms (ratio %s; at most 100 ms), "
                "peak above idle %s / %s MiB (ratio %s; at most 300 MiB), burst %s / %s ms; load %.1f\n",
                fixed(median(slowest[1])).c_str(), fixed(median(slowest[0])).c_str(),
                fixed(median(slowest[1]) / std::max(median(slowest[0]), 1e-9)).c_str(), fixed(median(peak[1])).c_str(),
                fixed(median(peak[0])).c_str(), fixed(median(peak[1]) / std::max(median(peak[0]), 1e-9)).c_str(),
                fixed(median(whole[1])).c_str(), fixed(median(whole[0])).c_str(), load);
    return 0;
  }

  for (int i = 0; i < launches; ++i) {
    // The launch time is taken just before the program is executed, so the figure includes
    // loading the program and its libraries.
    const std::string started = std::to_string(now_epoch_ms());
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--startup-only", "--started-at", started.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return run_once(bench);
}
