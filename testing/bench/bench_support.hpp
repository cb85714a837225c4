// What the benchmark programs share: reproducible incompressible filler files, timing one whole
// command, and the median of a run. Benchmarks only; nothing here is built into the programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fixtures/process.hpp"
#include "zelk/release_settings.hpp"

namespace zelk::test::bench {

// Incompressible, reproducible filler (xorshift64*), written in 1 MiB blocks.
inline void write_filler(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed, mode_t mode) {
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

// Wall time of one run of the command; a failing command ends the benchmark.
inline double seconds_of(const std::vector<std::string>& argv, std::string* output = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  auto result = fixtures::run_command(argv);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), result.exit_code, result.output.c_str());
    std::exit(1);
  }
  if (output) *output = std::move(result.output);
  return elapsed;
}

// The options every fixture benchmark takes: --mib N, --runs R, --dir D, --keep.
struct CommonOptions {
  std::uint64_t mib = 0;
  int runs = 7;
  std::filesystem::path dir;
  bool keep = false;

  // Consumes argv[i] (and its value) when it is one of these; false otherwise.
  bool take(int& i, int argc, char** argv) {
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
      return false;
    }
    return true;
  }
};

// Signed fixtures need the test release key compiled in; says so and gives false without it.
inline bool carries_test_key() {
  if (zelk::build_settings::kReleaseKeyIsTestKey) return true;
  std::fprintf(stderr, "this build does not carry the test release key; configure with "
                       "-DZELK_RELEASE_TEST_SETTINGS=ON\n");
  return false;
}

// The folder emptied and made private (mode 0700).
inline void fresh_private_dir(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zelk::test::bench
