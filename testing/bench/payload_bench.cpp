// Payload verification throughput against sha256sum. Builds a signed payload of a few hundred MiB
// (the daemon, the command-line program and large resources, signed with the test release key by
// the minisign tool), then times, as whole commands and in alternation, `zelk_payload_verify` on
// the tree and `sha256sum` over the same listed files. Both read from the page cache after one
// warm-up run each. Prints the min and median of each and their ratios.
//
//   zelk_payload_bench [--mib N] [--runs R] [--dir D] [--keep]
//
// Needs a build with the test release settings (ZELK_RELEASE_TEST_SETTINGS=ON).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench/bench_stats.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"
#include "fixtures/process.hpp"
#include "zelk/release_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using Clock = std::chrono::steady_clock;

// Incompressible, reproducible filler (xorshift64*), written in 1 MiB blocks.
void write_filler(const fs::path& path, std::uint64_t bytes, std::uint64_t seed, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (bytes > 0) {
    for (auto& w : block) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    const auto n = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  out.close();
  ::chmod(path.c_str(), mode);
}

double seconds_of(const std::vector<std::string>& argv, std::string* output = nullptr) {
  const auto start = Clock::now();
  auto result = fx::run_command(argv);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), result.exit_code,
                 result.output.c_str());
    std::exit(1);
  }
  if (output) *output = std::move(result.output);
  return elapsed;
}

using zelk::bench::median;

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 384;
  int runs = 7;
  fs::path dir = fx::fixture_base() / "bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: zelk_payload_bench [--mib N] [--runs R] [--dir D] [--keep]\n");
      return 2;
    }
  }
  if (!zelk::build_settings::kReleaseKeyIsTestKey) {
    std::fprintf(stderr, "this build does not carry the test release key; configure with "
                         "-DZELK_RELEASE_TEST_SETTINGS=ON\n");
    return 2;
  }

  // The bytes split as a release would: a large daemon, a smaller command-line program, two
  // native modules and the rest in ten resource files (sixteen resources at most).
  const std::uint64_t total = mib << 20;
  const std::uint64_t daemon = total * 30 / 100;
  const std::uint64_t cli = total * 15 / 100;
  const std::uint64_t modules = total * 5 / 100;
  const std::uint64_t rest = total - daemon - cli - 2 * modules;
  constexpr int kChunks = 10;

  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const fs::path sources = dir / "sources";
  fs::create_directory(sources);
  fx::PayloadPlan plan;
  const auto filler = [&](const std::string& name, std::uint64_t bytes, std::uint64_t seed, mode_t mode) {
    const fs::path path = sources / name;
    write_filler(path, bytes, seed, mode);
    return fx::PayloadFile{"", "", path, mode};
  };
  plan.daemon = filler("zelkd", daemon, 1, 0755);
  plan.daemon.path = "zelkd";
  plan.cli = filler("zelk", cli, 2, 0755);
  plan.cli.path = "zelk";
  plan.resources.clear();
  auto sqlite = filler("sqlite", modules, 3, 0644);
  sqlite.path = "better_sqlite3.node";
  auto bridge = filler("bridge", modules, 4, 0644);
  bridge.path = "zelk_runtime_bridge.node";
  plan.resources = {sqlite, bridge};
  for (int i = 0; i < kChunks; ++i) {
    auto chunk = filler("chunk" + std::to_string(i), rest / kChunks + (i == 0 ? rest % kChunks : 0),
                        10 + i, 0644);
    chunk.path = "resources/part-" + std::to_string(i) + ".bin";
    plan.resources.push_back(chunk);
  }
  const fs::path root = dir / "payload";
  const auto payload = fx::build_payload(root, plan);
  fs::remove_all(sources);

  std::vector<std::string> sha_argv{"sha256sum"};
  sha_argv.push_back((root / payload.manifest.cli.path).string());
  sha_argv.push_back((root / payload.manifest.daemon.path).string());
  for (const auto& r : payload.manifest.resources) sha_argv.push_back((root / r.path).string());
  const std::vector<std::string> verify_argv{ZELK_PAYLOAD_VERIFY, root.string()};

  std::string output;
  seconds_of(verify_argv, &output);
  std::printf("payload: %s (%llu MiB in %zu files)\nverifier says: %s", root.c_str(),
              static_cast<unsigned long long>(mib), sha_argv.size() - 1, output.c_str());
  seconds_of(sha_argv);

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of(verify_argv));
    theirs.push_back(seconds_of(sha_argv));
  }
  const double our_min = *std::min_element(ours.begin(), ours.end());
  const double their_min = *std::min_element(theirs.begin(), theirs.end());
  const double our_median = median(ours);
  const double their_median = median(theirs);
  const double mibs = static_cast<double>(mib);
  std::printf("runs: %d each, alternating, warm page cache\n", runs);
  std::printf("zelk_payload_verify  min %.3f s (%.0f MiB/s)  median %.3f s (%.0f MiB/s)\n", our_min,
              mibs / our_min, our_median, mibs / our_median);
  std::printf("sha256sum            min %.3f s (%.0f MiB/s)  median %.3f s (%.0f MiB/s)\n",
              their_min, mibs / their_min, their_median, mibs / their_median);
  std::printf("ratio verify/sha256sum: min %.3f  median %.3f (goal <= 1.2)\n", our_min / their_min,
              our_median / their_median);
  if (!keep) fs::remove_all(dir);
  return 0;
}
