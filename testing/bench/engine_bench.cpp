// Installed engine verification against sha256sum and openssl. Builds a signed engine folder of a
// few hundred MiB in a few thousand files (a large browser binary, shared libraries, resource
// packs and thousands of small locale and resource files, shaped like a browser release), signed
// with the test release key by the minisign tool, then times, as whole commands and in
// alternation: `zelk_engine_verify` resolving it from a "/v1/browsers" reply with files hashed one
// at a time and with several hashing threads, `sha256sum` and `openssl dgst -sha256` over the same
// files. All read from the page cache after one warm-up run each. Prints min and median of each
// and the ratios against sha256sum and against openssl (how many times faster than it). With
// --baseline, another build of the verifier (say, of the code before a change) runs in the same
// alternation, one at a time and with W threads.
//
// With --even every file has the same size (N MiB over F files: --mib 3 --files 3000 gives 3000
// files of about 1 KiB).
//
//   zelk_engine_bench [--mib N] [--files F] [--even] [--runs R] [--workers W] [--baseline VERIFIER] [--dir D]
//                     [--keep]
//
// Needs a build with the test release settings (ZELK_RELEASE_TEST_SETTINGS=ON).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench/bench_support.hpp"
#include "fixtures/engine_fixture.hpp"
#include "fixtures/fixture_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using namespace zelk::test::bench;

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  CommonOptions options{320, 7, fx::fixture_base() / "engine-bench", false};
  std::uint64_t file_count = 3000;
  unsigned workers = 4;
  std::string baseline;
  bool even = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options.take(i, argc, argv)) continue;
    if (arg == "--files" && i + 1 < argc) {
      file_count = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--even") {
      even = true;
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--workers" && i + 1 < argc) {
      workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: zelk_engine_bench [--mib N] [--files F] [--even] [--runs R] [--workers W] [--baseline VERIFIER] "
                   "[--dir D] [--keep]\n");
      return 2;
    }
  }
  const auto& [mib, runs, dir, keep] = options;
  if (!carries_test_key()) return 2;
  if (file_count < 40 || file_count > 4000) {
    std::fprintf(stderr, "--files must be 40 to 4000 (the proof holds at most 4096 entries)\n");
    return 2;
  }

  // Half the bytes in the browser binary, a quarter in eight shared libraries and resource packs,
  // the rest spread over small files in forty folders.
  // With --even, every file the same size and no large ones.
  const std::uint64_t total = mib << 20;
  const std::uint64_t binary = even ? total / file_count : total / 2;
  const std::uint64_t large = total / 4 / 8;
  const int large_count = even ? 0 : 4;
  const std::uint64_t small_count = file_count - 1 - 2 * large_count;
  const std::uint64_t small_total = total - binary - 2 * large_count * large;

  fresh_private_dir(dir);
  const fs::path home = dir / "home";
  fx::EnginePlan plan;
  plan.files.clear();
  const fs::path browser = home / "browsers" / plan.version / "browser";
  fs::create_directories(browser);
  for (fs::path p = browser; p != dir; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  std::uint64_t seed = 1;
  write_filler(browser / plan.binary, binary, seed++, 0755);
  for (int i = 0; i < large_count; ++i) write_filler(browser / ("lib" + std::to_string(i) + ".so"), large, seed++, 0644);
  for (int i = 0; i < large_count; ++i) {
    write_filler(browser / ("resources" + std::to_string(i) + ".pak"), large, seed++, 0644);
  }
  constexpr int kFolders = 40;
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directory(browser / ("res" + std::to_string(f)));
    ::chmod((browser / ("res" + std::to_string(f))).c_str(), 0755);
  }
  for (std::uint64_t i = 0; i < small_count; ++i) {
    const std::uint64_t bytes = small_total / small_count + (i == 0 ? small_total % small_count : 0);
    write_filler(browser / ("res" + std::to_string(i % kFolders)) / ("item" + std::to_string(i) + ".bin"), bytes,
                 seed++, 0644);
  }
  const auto engine = fx::sign_engine(home, plan);
  const fs::path reply = dir / "browsers.json";
  fx::write_file(reply, fx::browsers_reply({engine.wire}), 0644);

  std::vector<std::string> files;
  for (const auto& f : engine.proof.files) files.push_back((browser / f.path).string());
  std::vector<Series> series = {
      {"verify, one at a time", {ZELK_ENGINE_VERIFY, home.string(), reply.string(), "--workers", "1"}, {}},
      {"verify, " + std::to_string(workers) + " threads",
       {ZELK_ENGINE_VERIFY, home.string(), reply.string(), "--workers", std::to_string(workers)},
       {}},
      {"sha256sum", {"sha256sum"}, {}},
      {"openssl dgst -sha256", {"openssl", "dgst", "-sha256"}, {}},
  };
  for (auto& s : series) {
    if (s.argv[0] == "sha256sum" || s.argv[0] == "openssl") s.argv.insert(s.argv.end(), files.begin(), files.end());
  }
  if (!baseline.empty()) {
    series.push_back({"baseline, one at a time", {baseline, home.string(), reply.string(), "--workers", "1"}, {}});
    series.push_back({"baseline, " + std::to_string(workers) + " threads",
                      {baseline, home.string(), reply.string(), "--workers", std::to_string(workers)},
                      {}});
  }

  std::string output;
  seconds_of(series[0].argv, &output);
  std::printf("engine: %s (%llu MiB in %zu files, %zu folders)\nverifier says: %s", engine.folder.c_str(),
              static_cast<unsigned long long>(mib), files.size(), engine.proof.directories.size(), output.c_str());
  for (std::size_t i = 1; i < series.size(); ++i) seconds_of(series[i].argv);

  for (int r = 0; r < runs; ++r) {
    for (auto& s : series) s.seconds.push_back(seconds_of(s.argv));
  }
  std::printf("runs: %d each, alternating, warm page cache\n", runs);
  const double base = median(series[2].seconds);
  const double openssl = median(series[3].seconds);
  const double mibs = static_cast<double>(mib);
  for (const auto& s : series) {
    const double lo = *std::min_element(s.seconds.begin(), s.seconds.end());
    const double mid = median(s.seconds);
    std::printf("%-26s min %.3f s  median %.3f s (%.0f MiB/s)  median / sha256sum %.3f  openssl / median %.2f\n",
                s.name.c_str(), lo, mid, mibs / mid, mid / base, openssl / mid);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
