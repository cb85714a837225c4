// Resolves the default engine of a runtime home from a saved "GET /v1/browsers" reply, as an SDK
// request would (choice, folder check, every proof and file), and prints "ok <version>
// <executable>" or "refused <message>". The engine benchmark times it as a whole command.
//
//   zelk_engine_verify <runtime home> <reply file> [--workers N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/sdk_engine/default_engine.hpp"

int main(int argc, char** argv) {
  namespace sdk_engine = zelk::bridge::sdk_engine;
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--workers")) {
    std::fprintf(stderr, "usage: zelk_engine_verify <runtime home> <reply file> [--workers N]\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sdk_engine::HashWorkers workers;
  if (argc == 5) workers.count = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  std::atomic<bool> cancel{false};
  const sdk_engine::StopCheck stop{std::chrono::steady_clock::now() + std::chrono::minutes(5), cancel};
  auto verified = sdk_engine::verify_default_engine(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), argv[1], "linux-x64",
      std::nullopt, stop, workers);
  if (!verified) {
    std::printf("refused %s\n", verified.error().message().c_str());
    return 1;
  }
  std::printf("ok %s %s\n", verified->engine_record().version.c_str(), verified->engine_record().executable.c_str());
  return 0;
}
