// The verified download of a large package set beside curl fetching the same file followed by
// sha256sum, against the release host (the cloud stand-in's release routes over TLS).
//
//   zelk_update_bench <dir> [MiB] [R]    lays out a signed release whose package has MiB
//                                        (default 200) incompressible bytes in <dir> (which must
//                                        not exist; its parent must be private), runs the signed
//                                        check once, then R times (default 7), alternating, the
//                                        program's download (fetch, size and SHA-256, updater
//                                        signature, private save with fsync) and
//                                        `curl -o` of the same URL followed by `sha256sum`, and
//                                        prints the medians and the ratio
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench/bench_support.hpp"
#include "fixtures/minisign_keys.hpp"
#include "fixtures/process.hpp"
#include "support/standin_process.hpp"
#include "updates/check.hpp"
#include "updates/download.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
namespace json = zelk::common::json;
namespace us = zelk::desktop::update_security;
using Clock = std::chrono::steady_clock;

// Reads the monotonic clock, so a change of the system time during a long transfer cannot bend a
// figure. The double keeps fractions: 1500 microseconds come back as 1.5.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelk_update_bench <dir> [MiB] [R]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  // The run ends by deleting this folder with all it holds, so a path that already exists is
  // refused before anything is written to it.
  if (fs::exists(dir)) {
    std::fprintf(stderr, "%s exists already\n", dir.c_str());
    return 2;
  }
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string source = ZELK_TEST_SOURCE_DIR;

  // Started first because the origin, and with it every URL below, is built from the port this
  // process reports. It is a local of main, so it stays in place through all the rounds.
  zelk::desktop::test_support::StandinProcess host(
      {"node", source + "/testing/cloud-standin/cloud_standin.mjs", "--dir", (dir / "tls").string()});
  const std::string origin = "https://127.0.0.1:" + std::to_string(host.port());
  const std::string ca = (dir / "tls" / "ca.pem").string();
  const std::string base = origin + "/zelk-releases/desktop";
  fs::create_directories(dir / "tree");
  // Names the folder the host is to serve releases from; the release script below writes into the
  // same one, and the two paths must stay equal.
  fx::run_checked({"curl", "-sS", "--fail", "--cacert", ca, "-X", "POST", "-d",
                   json::dump_compact(json::Value{{"dir", (dir / "tree").string()}}), origin + "/__standin/releases"});
  // The shift turns MiB into bytes: the default 200 becomes 209715200. The script gets the same
  // base as the program's settings below, so both point at one place on the host.
  const auto summary = fx::run_checked(
      {"node", source + "/testing/release-host/make_release.mjs",
       json::dump_compact(json::Value{{"dir", (dir / "tree").string()}, {"base", base}, {"package_size", mib << 20}})});
  // Just the first line of the script's output is parsed as JSON; with no line break in it, the
  // whole output is taken.
  const auto published = json::read_value(summary.substr(0, summary.find('\n'))).value();
  const std::string url = published["package"]["url"];

  // Declared ahead of env, which keeps a bare pointer to it: locals are destroyed in reverse
  // order, so the runtime outlives that pointer.
  zelk::webshell::AsyncRuntime runtime;
  us::UpdateSecurity security;
  us::UpdateEnv env;
  env.runtime = &runtime;
  env.release_base = base;
  env.http.ca_file = ca;
  env.release_key = fx::release_test_key().parsed_public_key();
  const std::string pubkey = fx::read_file(source + "/testing/keys/updater-test.pub");
  // The double braces are plain text in these literals and reach the settings unfilled. The key
  // file goes in whole, as base64 of its text.
  env.config_json = json::dump_compact(json::Value{
      {"plugins", json::Value{{"updater", json::Value{{"endpoints", json::Value::array({base + "/{{target}}/{{arch}}/latest.json"})},
                                                      {"pubkey", zelk::common::base64_encode(zelk::common::byte_view(pubkey))}}}}}});
  env.updater = us::updater_settings(env.config_json).value();
  env.installed_version = "0.3.21";
  env.now_ms = us::system_now_ms;
  env.app_data_dir = dir / "data" / "app.zelk.desktop";
  env.settings = std::make_shared<zelk::desktop::settings::SettingsStore>(
      zelk::desktop::settings::SettingsStore::load(dir / "settings.json"));
  env.resolve_channel = []() -> boost::asio::awaitable<zelk::desktop::settings::UpdateChannel> {
    co_return zelk::desktop::settings::UpdateChannel::Stable;
  };
  env.random = std::make_shared<zelk::common::SystemRandom>();
  env.file_ops = zelk::common::secret_store::real_file_ops();

  // Runs once and untimed, before the rounds, which work on the pending entry held in security.
  if (auto checked = runtime.block_on(us::update_check_signed(security, env)); !checked) {
    std::fprintf(stderr, "check failed: %s\n", checked.error().c_str());
    return 1;
  }
  std::vector<double> ours;
  std::vector<double> theirs;
  const fs::path copy = dir / "curl.deb";
  for (int round = 0; round < rounds; ++round) {
    {
      // Forgets the last round's package, so that each round starts without a saved one. The file
      // goes first, while its path is still known, and the inner block releases the guard before
      // the download is handed the same security object.
      auto guard = security.lock();
      if (guard->pending()->saved_path) fs::remove(*guard->pending()->saved_path);
      guard->pending()->saved_path.reset();
    }
    auto t0 = Clock::now();
    auto saved = runtime.block_on(us::update_download_signed(security, env));
    ours.push_back(ms_since(t0));
    if (!saved) {
      std::fprintf(stderr, "download failed: %s\n", saved.error().c_str());
      return 1;
    }
    // Done outside the timed span, so curl writes a new file each time. In the first round there
    // is nothing to remove, which is not an error.
    fs::remove(copy);
    t0 = Clock::now();
    // The two commands run one after the other, so this figure also holds the start of two
    // processes.
    fx::run_checked({"curl", "-sS", "--fail", "--cacert", ca, "-o", copy.string(), url});
    fx::run_checked({"sha256sum", copy.string()});
    theirs.push_back(ms_since(t0));
  }
  // The ratio is ours over theirs: medians of 1200 ms and 1000 ms print 1.20, and a value below 1
  // means the program was faster.
  const double a = zelk::test::bench::median(ours);
  const double b = zelk::test::bench::median(theirs);
  std::printf("package: %llu MiB, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("update_download_signed: median %.1f ms (min %.1f)\ncurl + sha256sum: median %.1f ms (min %.1f)\nratio %.2f\n",
              a, *std::min_element(ours.begin(), ours.end()), b, *std::min_element(theirs.begin(), theirs.end()), a / b);
  // The failure returns above skip this, so their folder stays for inspection and has to be
  // removed before the same path is accepted again.
  fs::remove_all(dir);
  return 0;
}
