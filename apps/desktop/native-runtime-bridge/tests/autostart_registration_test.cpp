// Autostart and server mode end to end, as the account a persistent daemon runs as: the zelkd
// stand-in runs from a signed payload in the account's home and calls the module's functions
// (runtimeSetup, runtimeAutostartApply, runtimeServerStatus, runtimePrepare …) while the user
// manager (the real one where it runs here, else the stand-in) loads the unit.
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/autostart/unit_file.hpp"
#include "core/autostart/user_manager.hpp"
#include "fixtures/daemon_payload.hpp"
#include "fixtures/fixture_dir.hpp"
#include "support/children.hpp"
#include "support/private_tree.hpp"
#include "support/user_manager_rig.hpp"
#include "zelk/common/json.hpp"

using namespace zelk::test;
namespace fx = zelk::test::fixtures;
namespace json = zelk::common::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMountedHome = "/home/zelk-runtime-test";

fs::path home() { return std::getenv("HOME"); }
fs::path registry() { return home() / ".local/share/zelk"; }

// The stand-in in its driver mode: one module call per line.
class Daemon {
 public:
  Daemon(const fs::path& payload, const fs::path& runtime_home, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{(payload / "zelkd").string(), "--home", runtime_home.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--standin-driver");
    child_.emplace(Child::exec(argv, true));
  }
  // The value, or the thrown message prefixed with "refused: ".
  std::string call(const std::string& name, const std::string& argument) {
    json::Value command = {{"call", name}, {"args", json::Value::array({argument})}};
    if (argument.empty()) command["args"] = json::Value::array();
    child_->send(command.dump());
    auto line = child_->read_line(std::chrono::seconds(60));
    auto answer = json::read_value(line);
    EXPECT_TRUE(answer) << line;
    if (!answer) return "unreadable answer";
    if ((*answer)["ok"].get<bool>()) return (*answer)["value"].is_null() ? "null" : (*answer)["value"].get<std::string>();
    return "refused: " + (*answer)["message"].get<std::string>();
  }

 private:
  std::optional<Child> child_;
};

std::string home_arg(const fs::path& h) { return json::Value{{"home", h.string()}}.dump(); }
std::string setup_arg(const fs::path& h) { return json::Value{{"home", h.string()}, {"lifecycle", "desktop"}}.dump(); }
std::string autostart_arg(const fs::path& h, const std::string& action, const std::string& provider = "systemd-user") {
  return json::Value{{"home", h.string()}, {"provider", provider}, {"action", action}}.dump();
}

std::string lifecycle_of(const fs::path& h) {
  auto v = json::read_value(fx::read_file(h / "local" / "runtime.json"));
  return v ? (*v)["lifecycle"].get<std::string>() : "";
}

fs::path unit_dir() { return home() / ".config/systemd/user"; }
std::vector<fs::path> units() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(unit_dir(), ec))
    if (e.path().extension() == ".service") out.push_back(e.path());
  return out;
}

void expect_verified(const fs::path& unit) {
  auto verify = fx::run_command({"systemd-analyze", "--user", "verify", unit.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
}

// Builds signed payloads (as root) in the account's home before the account runs.
std::function<void(const fs::path&)> payloads(std::vector<std::pair<std::string, std::string>> wanted) {
  return [wanted](const fs::path& source) {
    make_dir(source / "opt", 0755);
    for (const auto& [folder, version] : wanted) fx::build_daemon_payload(source / "opt" / folder, fx::daemon_payload_plan(version));
    // The account's own installation, so that it can stand in for the package manager.
    const auto& account = test_account();
    for (const auto& e : fs::recursive_directory_iterator(source / "opt")) ::lchown(e.path().c_str(), account.uid, account.gid);
    ::lchown((source / "opt").c_str(), account.uid, account.gid);
  };
}

void run(Manager manager, std::function<void(const fs::path&)> prepare, const std::function<void()>& body) {
  RigOptions options;
  options.manager = manager;
  options.prepare = std::move(prepare);
  int rc = run_as_account(options, body);
  if (rc == kNoRealManager) GTEST_SKIP() << "systemd --user cannot run on this machine";
  EXPECT_EQ(rc, 0) << "the run as the test account failed; its output is above";
}

class AutostartRegistration : public ::testing::TestWithParam<Manager> {};

}  // namespace

TEST_P(AutostartRegistration, EnableServeAndDisable) {
  run(GetParam(), payloads({{"zelk-2.4.1", "2.4.1"}}), [] {
    const fs::path payload = fs::path(kMountedHome) / "opt/zelk-2.4.1";
    const fs::path h = home() / "zelk-home";
    {
      Daemon setup(payload, h);
      ASSERT_NE(setup.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), std::string::npos);
      EXPECT_EQ(setup.call("runtimeServerStatus", home_arg(h)), R"({"mode":"linux-linger","state":"not_configured"})");

      // Refused before anything is touched.
      EXPECT_EQ(setup.call("runtimeAutostartApply", autostart_arg(h, "Enable")).rfind("refused: ", 0), 0u);
      auto windows = setup.call("runtimeAutostartApply", autostart_arg(h, "enable", "windows-task"));
      EXPECT_NE(windows.find("[op=runtimeAutostartApply "), std::string::npos) << windows;
      EXPECT_NE(windows.find("kind=Unsupported]"), std::string::npos) << windows;
      EXPECT_TRUE(units().empty());
      EXPECT_EQ(lifecycle_of(h), "desktop");

      EXPECT_EQ(setup.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
      EXPECT_EQ(lifecycle_of(h), "persistent");
      EXPECT_EQ(lifecycle_of(registry()), "persistent");
      ASSERT_EQ(units().size(), 1u);
      expect_verified(units()[0]);
      EXPECT_NE(fx::read_file(units()[0]).find("ExecStart=" + (payload / "zelkd").string() +
                                               " --zelk-internal=persistent-start-v1 --home " + h.string() + "\n"),
                std::string::npos);
      // A persistent home with its unit in place has a status.
      auto status = setup.call("runtimeStatus", home_arg(h));
      EXPECT_NE(status.find(R"("lifecycle":"persistent","state":"stopped")"), std::string::npos) << status;
      // Enabled, but linger is the administrator's: the server mode is not configured yet.
      auto instructions = setup.call("runtimeServerInstructions", home_arg(h));
      EXPECT_EQ(instructions.rfind(R"({"mode":"linux-linger","state":"not_configured","steps":["Create a dedicated)", 0),
                0u)
          << instructions;
    }
    // The persistent daemon is admitted only with the unit in place and its own start marker.
    {
      Daemon persistent(payload, h, {"--zelk-internal=persistent-start-v1"});
      auto info = persistent.call("runtimePrepare", home_arg(h));
      EXPECT_EQ(info.rfind("{\"installId\"", 0), 0u) << info;
      EXPECT_EQ(persistent.call("runtimeClose", ""), "null");
    }
    {
      Daemon plain(payload, h);
      EXPECT_NE(plain.call("runtimePrepare", home_arg(h)).find("check=admit.lifecycle"), std::string::npos);
    }
    // An enable that changed the unit but could not write the registry's record: the two records
    // disagree, nothing answers, and the next enable repairs both.
    {
      const auto record = registry() / "local" / "runtime.json";
      std::string text = fx::read_file(record);
      text.replace(text.find("\"persistent\""), 12, "\"desktop\"");
      fx::write_file(record, text, 0600);
      Daemon torn(payload, h);
      EXPECT_EQ(torn.call("runtimeStatus", home_arg(h)).rfind("refused: ", 0), 0u);
      EXPECT_EQ(torn.call("runtimeServerStatus", home_arg(h)).rfind("refused: ", 0), 0u);
      EXPECT_EQ(torn.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
      EXPECT_EQ(lifecycle_of(registry()), "persistent");
      EXPECT_NE(torn.call("runtimeStatus", home_arg(h)).find(R"("state":"stopped")"), std::string::npos);
    }
    {
      Daemon off(payload, h);
      EXPECT_EQ(off.call("runtimeAutostartApply", autostart_arg(h, "disable")), R"({"enabled":false})");
      EXPECT_EQ(lifecycle_of(h), "manual");
      EXPECT_EQ(lifecycle_of(registry()), "manual");
      EXPECT_TRUE(units().empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(unit_dir() / "default.target.wants")) &&
                   !fs::is_empty(unit_dir() / "default.target.wants"));
      // A second disable of a manual home changes nothing and keeps the lifecycle.
      EXPECT_EQ(off.call("runtimeAutostartApply", autostart_arg(h, "disable")), R"({"enabled":false})");
      EXPECT_EQ(lifecycle_of(h), "manual");
    }
  });
}

TEST_P(AutostartRegistration, PersistentHomeWithoutItsUnit) {
  run(GetParam(), payloads({{"zelk-2.4.1", "2.4.1"}}), [] {
    const fs::path payload = fs::path(kMountedHome) / "opt/zelk-2.4.1";
    // The registry home itself: one record, written once.
    const fs::path h = registry();
    Daemon d(payload, h);
    ASSERT_EQ(d.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), 0u);
    EXPECT_EQ(d.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
    EXPECT_EQ(lifecycle_of(h), "persistent");
    ASSERT_EQ(units().size(), 1u);
    // Someone removes the unit behind the module's back: admission refuses the persistent daemon.
    fs::remove(units()[0]);
    Daemon persistent(payload, h, {"--zelk-internal=persistent-start-v1"});
    auto refused = persistent.call("runtimePrepare", home_arg(h));
    EXPECT_NE(refused.find("check=admit.autostart"), std::string::npos) << refused;
    EXPECT_EQ(d.call("runtimeServerStatus", home_arg(h)), R"({"mode":"linux-linger","state":"not_configured"})");
    // Enabling again repairs it.
    EXPECT_EQ(d.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
    Daemon again(payload, h, {"--zelk-internal=persistent-start-v1"});
    EXPECT_EQ(again.call("runtimePrepare", home_arg(h)).rfind("{\"installId\"", 0), 0u);
  });
}

// A newer installation takes over the enabled unit when it registers, including after a package
// upgrade removed the old payload's folder or replaced it in place.
TEST_P(AutostartRegistration, UpgradeMovesTheUnit) {
  run(GetParam(),
      payloads({{"zelk-2.4.1", "2.4.1"}, {"zelk-2.5.0", "2.5.0"}, {"zelk-2.6.0", "2.6.0"}, {"incoming-2.7.0", "2.7.0"}}),
      [] {
    const fs::path opt = fs::path(kMountedHome) / "opt";
    const fs::path h = home() / "zelk-home";
    auto exec_line = [](const fs::path& p) { return "ExecStart=" + (p / "zelkd").string() + " "; };
    {
      Daemon d(opt / "zelk-2.4.1", h);
      ASSERT_EQ(d.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), 0u);
      ASSERT_EQ(d.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
    }
    {
      Daemon next(opt / "zelk-2.5.0", h);
      auto r = next.call("runtimeSetup", setup_arg(h));
      ASSERT_EQ(r.rfind("{\"installId\"", 0), 0u) << r;
      ASSERT_EQ(units().size(), 1u);
      EXPECT_NE(fx::read_file(units()[0]).find(exec_line(opt / "zelk-2.5.0")), std::string::npos);
      expect_verified(units()[0]);
      EXPECT_EQ(lifecycle_of(h), "persistent");
    }
    // The package manager removes 2.5.0 after installing 2.6.0: the registered payload is gone.
    fs::rename(opt / "zelk-2.5.0", home() / "removed-2.5.0");
    {
      Daemon latest(opt / "zelk-2.6.0", h);
      auto r = latest.call("runtimeSetup", setup_arg(h));
      ASSERT_EQ(r.rfind("{\"installId\"", 0), 0u) << r;
      ASSERT_EQ(units().size(), 1u);
      EXPECT_NE(fx::read_file(units()[0]).find(exec_line(opt / "zelk-2.6.0")), std::string::npos);
      expect_verified(units()[0]);
      Daemon persistent(opt / "zelk-2.6.0", h, {"--zelk-internal=persistent-start-v1"});
      EXPECT_EQ(persistent.call("runtimePrepare", home_arg(h)).rfind("{\"installId\"", 0), 0u);
    }
    // An upgrade in place: the folder the registration names now holds 2.7.0.
    fs::rename(opt / "zelk-2.6.0", home() / "removed-2.6.0");
    fs::rename(opt / "incoming-2.7.0", opt / "zelk-2.6.0");
    {
      Daemon replaced(opt / "zelk-2.6.0", h);
      auto r = replaced.call("runtimeSetup", setup_arg(h));
      ASSERT_EQ(r.rfind("{\"installId\"", 0), 0u) << r;
      auto v = json::read_value(fx::read_file(h / "local" / "runtime.json"));
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["app_version"], "2.7.0");
      ASSERT_EQ(units().size(), 1u);
      EXPECT_NE(fx::read_file(units()[0]).find(exec_line(opt / "zelk-2.6.0")), std::string::npos);
      Daemon persistent(opt / "zelk-2.6.0", h, {"--zelk-internal=persistent-start-v1"});
      EXPECT_EQ(persistent.call("runtimePrepare", home_arg(h)).rfind("{\"installId\"", 0), 0u);
    }
  });
}

TEST_P(AutostartRegistration, UnitNotOursStopsTheUpgrade) {
  run(GetParam(), payloads({{"zelk-2.4.1", "2.4.1"}, {"zelk-2.6.0", "2.6.0"}}), [] {
    const fs::path opt = fs::path(kMountedHome) / "opt";
    const fs::path h = home() / "zelk-home";
    {
      Daemon d(opt / "zelk-2.4.1", h);
      ASSERT_EQ(d.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), 0u);
      ASSERT_EQ(d.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
    }
    fs::rename(opt / "zelk-2.4.1", home() / "removed-2.4.1");
    // The unit now names a program outside the registered folder: nothing proves it was ours.
    ASSERT_EQ(units().size(), 1u);
    const auto unit = units()[0];
    std::string text = fx::read_file(unit);
    const std::string from = (opt / "zelk-2.4.1/zelkd").string();
    text.replace(text.find(from), from.size(), "/usr/bin/true");
    fx::write_file(unit, text, 0600);
    Daemon latest(opt / "zelk-2.6.0", h);
    auto r = latest.call("runtimeSetup", setup_arg(h));
    EXPECT_EQ(r.rfind("refused: ", 0), 0u) << r;
    EXPECT_EQ(fx::read_file(unit), text);
  });
}

// The whole persistent lifecycle with the real manager: the unit the module enabled starts the
// daemon, which the status attests and the stop ends.
TEST(AutostartRegistrationRealManager, TheUnitStartsTheDaemonThatStatusAndStopReach) {
  run(Manager::Real, payloads({{"zelk-2.4.1", "2.4.1"}}), [] {
    const fs::path payload = fs::path(kMountedHome) / "opt/zelk-2.4.1";
    const fs::path h = home() / "zelk-home";
    Daemon ask(payload, h);
    ASSERT_EQ(ask.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), 0u);
    ASSERT_EQ(ask.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
    ASSERT_EQ(units().size(), 1u);
    const std::string unit = units()[0].filename().string();
    ASSERT_TRUE(zelk::bridge::autostart::real_user_manager().run({"start", unit}));
    std::string status;
    for (int i = 0; i < 300; ++i) {
      status = ask.call("runtimeStatus", home_arg(h));
      if (status.find(R"("state":"running")") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(status.find(R"("endpoint":"http://127.0.0.1:)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("lifecycle":"persistent","state":"running")"), std::string::npos) << status;
    EXPECT_EQ(ask.call("runtimeStop", home_arg(h)), R"({"stopped":true})");
    status = ask.call("runtimeStatus", home_arg(h));
    EXPECT_NE(status.find(R"("state":"stopped")"), std::string::npos) << status;
    // A clean exit is not a failure: the manager does not start it again.
    auto active = zelk::bridge::autostart::real_user_manager().command({"show", unit, "--property=ActiveState", "--value"});
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, "inactive\n");
    EXPECT_EQ(ask.call("runtimeAutostartApply", autostart_arg(h, "disable")), R"({"enabled":false})");
  });
}

INSTANTIATE_TEST_SUITE_P(Managers, AutostartRegistration, ::testing::Values(Manager::StandIn, Manager::Real),
                         [](const auto& info) { return info.param == Manager::Real ? "Real" : "StandIn"; });

TEST(AutostartRegistrationServer, ReadyWithLingerAndTheUnit) {
  const auto& account = test_account();
  auto prepare = payloads({{"zelk-2.4.1", "2.4.1"}});
  run(Manager::StandIn,
      [prepare, &account](const fs::path& source) {
        prepare(source);
        ::mkdir("/var/lib/systemd/linger", 0755);
        fx::write_file("/var/lib/systemd/linger/" + account.name, "", 0644);
      },
      [] {
        const fs::path payload = fs::path(kMountedHome) / "opt/zelk-2.4.1";
        const fs::path h = home() / "zelk-home";
        Daemon d(payload, h);
        ASSERT_EQ(d.call("runtimeSetup", setup_arg(h)).rfind("{\"installId\"", 0), 0u);
        EXPECT_EQ(d.call("runtimeServerStatus", home_arg(h)), R"({"mode":"linux-linger","state":"not_configured"})");
        ASSERT_EQ(d.call("runtimeAutostartApply", autostart_arg(h, "enable")), R"({"enabled":true})");
        EXPECT_EQ(d.call("runtimeServerStatus", home_arg(h)), R"({"mode":"linux-linger","state":"ready"})");
        // A home that is not the registered one gets no answer.
        const fs::path other = home() / "other-home";
        Daemon o(payload, other);
        EXPECT_EQ(o.call("runtimeServerStatus", home_arg(other)).rfind("refused: ", 0), 0u);
      });
}
