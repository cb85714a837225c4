// The default engine resolved from what the zelkd stand-in serves on GET /v1/browsers: a real
// daemon process run from a signed payload lists the engine folder a test built and signed, and
// the body it answers is what the selection and the proof read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/sdk_engine/default_engine.hpp"
#include "fixtures/engine_fixture.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "support/served_daemon.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::sdk_engine {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;

struct Reply {
  int status = 0;
  std::string body;
};

// One GET over a fresh loopback connection that the server closes after answering.
Reply http_get(std::uint16_t port, std::string_view path, std::string_view token) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              std::string(token) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  const auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
  return {std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

class EngineStandinTest : public ::testing::Test {
 protected:
  // The engine list the daemon serves from now on (a JSON value, or a text sent as it is).
  void serve(const common::json::Value& browsers) const { daemon_.control(common::json::Value{{"browsers", browsers}}); }

  EngineResult<VerifiedEngine> resolve(const Reply& reply) {
    return verify_default_engine(common::byte_view(reply.body), home_.string(), "linux-x64", std::nullopt, stop_);
  }

  fx::FixtureDir dir_{"engine-standin"};
  test::ServedDaemon daemon_{dir_.path()};
  fs::path home_ = daemon_.home();
  std::uint16_t port_ = daemon_.port();
  std::string token_ = daemon_.token();
  std::atomic<bool> cancel_{false};
  StopCheck stop_{std::chrono::steady_clock::now() + std::chrono::minutes(5), cancel_};
};

TEST_F(EngineStandinTest, DefaultEngineOfTheServedList) {
  const auto engine = fx::build_engine(home_);
  fx::EnginePlan older_plan;
  older_plan.version = "125.0.6422.141-zelk.7";
  older_plan.chromium = "125.0.6422.141";
  older_plan.rename_archive();
  const auto older = fx::build_engine(home_, older_plan);
  auto older_wire = older.wire;
  older_wire.is_default = false;
  auto windows_wire = engine.wire;
  windows_wire.target = "windows-x64";
  windows_wire.is_default = false;

  auto nothing = http_get(port_, "/v1/browsers", token_);
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(resolve(nothing).error().message(), "No default Zelk Browser engine is installed.");

  serve(common::json::read_value(fx::browsers_reply({older_wire, windows_wire, engine.wire})).value());
  auto listed = http_get(port_, "/v1/browsers", token_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto verified = resolve(listed);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->engine_record().version, engine.plan.version);
  EXPECT_EQ(verified->engine_record().executable, (engine.browser() / "zelk-browser").string());

  // The older engine as the default is proven against its own folder.
  older_wire.is_default = true;
  auto engine_wire = engine.wire;
  engine_wire.is_default = false;
  serve(common::json::read_value(fx::browsers_reply({older_wire, engine_wire})).value());
  auto switched = resolve(http_get(port_, "/v1/browsers", token_));
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(switched->engine_record().version, older_plan.version);

  serve("{\"items\":[");
  EXPECT_EQ(resolve(http_get(port_, "/v1/browsers", token_)).error().message(),
            "Runtime returned an invalid browser inventory.");
  EXPECT_EQ(http_get(port_, "/v1/browsers", "wrong").status, 401);
}

}  // namespace
}  // namespace zelk::bridge::sdk_engine
