// The zelkd stand-in serving a registered home from a signed payload, for tests that talk to it
// as a native client would: the payload, the set-up run, the serving daemon (killed when the
// object goes), its port and token, and its fault switches written to the home's switch file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "zelk/common/json.hpp"

namespace zelk::test {

class ServedDaemon {
 public:
  // Lays out the payload and the home below `dir` and starts serving.
  explicit ServedDaemon(const std::filesystem::path& dir);

  // argv prefixed with the environment the daemon runs in (its own registry home, no switches
  // inherited from the test's environment).
  std::vector<std::string> env(std::vector<std::string> argv) const;
  // Replaces the switch file; the daemon reads it on each use.
  void control(const common::json::Value& switches) const;
  // Kills the daemon at once (its records stay, as after a crash).
  void kill() { child_.reset(); }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& xdg() const { return xdg_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path xdg_;
  std::optional<fixtures::RunningChild> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace zelk::test
