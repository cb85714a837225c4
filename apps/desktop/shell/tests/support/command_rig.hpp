// The program's command handler over real managed states, without a window: a window shell app
// built with no windows, the supervisor of a DaemonRig (the zelkd stand-in as its real child),
// the daemon API client, a settings store in the rig's folder and crash reporting with a daemon
// endpoint. Commands are invoked by name with a JSON payload (or raw bytes), exactly as the page
// sends them, and their one answer is awaited.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/manager.hpp"
#include "support/daemon_rig.hpp"
#include "zelk/common/json.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::testing {

struct Answer {
  bool handled = false;  // the dispatcher knew the name
  bool ok = false;       // resolved (true) or rejected
  std::string body;      // the answer's JSON text
  common::json::Value value() const { return common::json::read_value(body).value(); }
  // A rejection's text (the JSON string it is).
  std::string text() const { return value().get<std::string>(); }
};

class CommandRig {
 public:
  struct Options {
    std::optional<std::filesystem::path> settings_file;  // default: <rig folder>/config/settings.json
    // Managed when given, for the commands of the account and the device.
    std::shared_ptr<session::SessionManager> sessions;
  };
  explicit CommandRig(daemon::testing::DaemonRig& daemon) : CommandRig(daemon, Options{}) {}
  CommandRig(daemon::testing::DaemonRig& daemon, Options options);
  ~CommandRig();

  Answer invoke(std::string_view name, std::string_view args_json = "{}",
                std::chrono::milliseconds timeout = std::chrono::seconds(120));
  Answer invoke_bytes(std::string_view name, std::string_view bytes);
  const webshell::AppHandle& app() const { return *handle_; }
  const std::filesystem::path& settings_file() const { return settings_file_; }

  // The requests the stand-in recorded (one JSON object each), in arrival order.
  std::vector<common::json::Value> requests() const;
  // Those whose path contains `fragment`.
  std::vector<common::json::Value> requests_to(std::string_view fragment) const;

 private:
  Answer run(webshell::Invocation call, std::chrono::milliseconds timeout);

  daemon::testing::DaemonRig& daemon_;
  std::filesystem::path settings_file_;
  std::optional<webshell::App> app_;
  std::optional<webshell::AppHandle> handle_;
};

}  // namespace zelk::desktop::testing
