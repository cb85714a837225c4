// The local key listing set beside `ls -f` of the same folder.
//
//   zelk_automation_keys_bench <dir> [N] [R]   lays out a data folder in <dir> (which must not
//                                              exist) whose key folder holds N (default 10000)
//                                              credential files, then R times (default 9),
//                                              alternating, lists them as the local listing does
//                                              (every file opened, read and checked, the reply
//                                              written) and runs `ls -f` on the folder; prints
//                                              both medians and the ratio
//
// The listing is timed in this process without the command's two context reads from the daemon
// (two loopback requests, which do not grow with the folder); `ls -f` is timed as a command,
// start-up included.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "automation_keys/credential_files.hpp"
#include "automation_keys/key_material.hpp"
#include "automation_keys/key_store.hpp"
#include "automation_keys/management.hpp"
#include "bench/bench_support.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/private_write.hpp"

namespace {

namespace fs = std::filesystem;
namespace keys = zelk::desktop::automation_keys;

std::string uuid_of(std::size_t i) {
  // The last group holds twelve digits, so the number is taken below 10^12 (a size_t could need
  // twenty, which would cut the id short).
  char text[37];
  std::snprintf(text, sizeof text, "3f2a9c1e-7b4d-4e8f-9a61-%012llu",
                static_cast<unsigned long long>(i % 1'000'000'000'000ULL));
  return text;
}

keys::Context bench_context() {
  std::vector<std::uint8_t> pub(32, 7);
  return keys::Context{"11111111-2222-4333-8444-555555555555", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                       "ABCDEFGHIJKLMNOPQRSTUVWX23", zelk::common::base64_encode(pub)};
}

void lay_out(const fs::path& data, std::size_t count) {
  fs::create_directories(data / "automation" / "keys");
  for (const fs::path& p : {data, data / "automation", data / "automation" / "keys"}) ::chmod(p.c_str(), 0700);
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < secret.size(); ++b) secret[b] = static_cast<std::uint8_t>(i * 31 + b);
    keys::CredentialFile file;
    file.schema = std::string(keys::CREDENTIAL_SCHEMA);
    file.expected = bench_context();
    file.create.id = uuid_of(i);
    file.create.credential = zelk::common::SecretString(std::string(keys::KEY_TEXT_PREFIX) + file.create.id + "_" +
                                                        zelk::common::base64url_encode(secret));
    file.create.name = "bench key " + std::to_string(i);
    file.create.scopes = {keys::Scope::status_read};
    file.create.lifetime_seconds = 3600;
    const auto bytes = keys::write_credential_file(file);
    const fs::path target = data / "automation" / "keys" / (file.create.id + ".json");
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    ::chmod(target.c_str(), 0600);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [N] [R]\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 9;
  if (fs::exists(dir)) {
    std::fprintf(stderr, "%s exists\n", dir.c_str());
    return 2;
  }
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const fs::path data = dir / "data";
  lay_out(data, count);

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto store = keys::open_key_store(data);
    if (!store) return std::fprintf(stderr, "store: %s\n", std::string(store.error()).c_str()), 1;
    auto listed = keys::local_keys(*store, bench_context());
    if (!listed || listed->size() != count) return std::fprintf(stderr, "listing failed\n"), 1;
    const std::string reply = keys::write_local_keys(*listed);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    theirs.push_back(1000 * zelk::test::bench::seconds_of({"ls", "-f", (data / "automation" / "keys").string()}));
    if (reply.size() < count) return 1;
  }
  const double a = zelk::test::bench::median(ours);
  const double b = zelk::test::bench::median(theirs);
  std::printf("local listing of %zu credential files: median %.1f ms\nls -f of the folder: median %.1f ms\nratio %.2f\n",
              count, a, b, a / b);
  return 0;
}
