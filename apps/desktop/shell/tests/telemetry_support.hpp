// What the crash-reporting tests share: a scratch folder in the build tree, an environment
// variable set for one test, the crash-report stand-in run as a child process, and reading what it
// recorded (the envelope's three lines, the payload as a loose value and object keys in the order
// they were written).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "support/standin_process.hpp"
#include "zelk/common/json.hpp"

extern char** environ;

namespace zelk::desktop::telemetry::testing {

namespace fs = std::filesystem;
namespace json = common::json;

using desktop::test_support::read_file;
using desktop::test_support::write_file;

// A fresh folder under the build tree, removed again at the end.
class ScratchDir : public desktop::test_support::ScratchDir {
 public:
  ScratchDir() : desktop::test_support::ScratchDir("telemetry") {}
};

// Sets (or, with nullopt, unsets) one variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ReceivedEnvelope {
  std::string request_path;
  json::Value request_headers;  // header names as the stand-in saw them
  std::string raw;
  std::string header_line;
  std::string item_header_line;
  std::string payload;  // the event document's text
  json::Value header;
  json::Value item_header;
  json::Value event;
};

inline ReceivedEnvelope parse_envelope(std::string raw) {
  ReceivedEnvelope e;
  e.raw = std::move(raw);
  const auto first = e.raw.find('\n');
  const auto second = e.raw.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos)
    throw std::runtime_error("not an envelope: " + e.raw);
  e.header_line = e.raw.substr(0, first);
  e.item_header_line = e.raw.substr(first + 1, second - first - 1);
  e.payload = e.raw.substr(second + 1);
  if (!e.payload.empty() && e.payload.back() == '\n') e.payload.pop_back();
  auto h = json::read_value(e.header_line);
  auto ih = json::read_value(e.item_header_line);
  auto ev = json::read_value(e.payload);
  if (!h || !ih || !ev) throw std::runtime_error("envelope line is not JSON: " + e.raw);
  e.header = *h;
  e.item_header = *ih;
  e.event = *ev;
  return e;
}

// The keys of the object reached by following `path` from the document's top, in written order.
inline std::vector<std::string> ordered_keys(std::string_view document,
                                             const std::vector<std::string>& path) {
  json::Reader reader(document);
  std::size_t depth = 0;
  for (;;) {
    if (!reader.begin_object()) return {};
    if (depth == path.size()) {
      std::vector<std::string> keys;
      for (;;) {
        auto key = reader.next_key();
        if (!key || !*key) return keys;
        keys.push_back(**key);
        if (!reader.skip_value()) return keys;
      }
    }
    bool found = false;
    for (;;) {
      auto key = reader.next_key();
      if (!key || !*key) return {};
      if (**key == path[depth]) {
        found = true;
        break;
      }
      if (!reader.skip_value()) return {};
    }
    if (!found) return {};
    ++depth;
  }
}

// The stand-in crash-report host (testing/crash-standin), run by python3 for one test.
struct StandinConfig {
  bool tls = false;
  bool hang = false;
  int status = 200;
};

class CrashStandin {
 public:
  using Config = StandinConfig;

  CrashStandin() : CrashStandin(Config{}) {}
  explicit CrashStandin(Config config) : config_(config) {
    out_ = scratch_.path() / "received";
    std::vector<std::string> args = {
        "python3", std::string(ZELK_TEST_SOURCE_DIR) + "/testing/crash-standin/crash_standin.py",
        "--out", out_.string(), "--status", std::to_string(config.status)};
    if (config.tls) {
      args.push_back("--tls");
      args.push_back((scratch_.path() / "tls").string());
    }
    if (config.hang) args.push_back("--hang");
    process_.emplace(std::move(args));
    port_ = process_->port();
  }

  CrashStandin(const CrashStandin&) = delete;
  CrashStandin& operator=(const CrashStandin&) = delete;

  int port() const { return port_; }
  static constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";
  std::string dsn(int project = 2) const {
    return std::string(config_.tls ? "https" : "http") + "://" + kPublicKey + "@127.0.0.1:" +
           std::to_string(port_) + "/" + std::to_string(project);
  }
  fs::path ca_file() const { return scratch_.path() / "tls" / "cert.pem"; }

  // Requests received so far, whatever their bodies.
  std::size_t envelopes_raw_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_, ec))
      if (entry.path().extension() == ".envelope") ++n;
    return n;
  }

  std::vector<ReceivedEnvelope> envelopes() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_, ec))
      if (entry.path().extension() == ".envelope") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<ReceivedEnvelope> out;
    for (const auto& f : files) {
      ReceivedEnvelope e = parse_envelope(read_file(f));
      fs::path meta = f;
      meta.replace_extension(".json");
      if (auto m = json::read_value(read_file(meta))) {
        e.request_path = (*m)["path"].get<std::string>();
        e.request_headers = (*m)["headers"];
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  // Waits until at least `count` envelopes arrived (or the time is up) and gives them all.
  std::vector<ReceivedEnvelope> wait_for(std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = envelopes();
      if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  Config config_;
  ScratchDir scratch_;
  fs::path out_;
  std::optional<desktop::test_support::StandinProcess> process_;
  int port_ = 0;
};

}  // namespace zelk::desktop::telemetry::testing
