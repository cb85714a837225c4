// The unit operations that drive the user manager, run as an unprivileged account in a private
// mount namespace (support/user_manager_rig.hpp): against the real `systemd --user` where this
// machine can run one, and against the systemctl stand-in for the runs a real manager cannot be
// made to fail (exit status, over-long output, a hang).
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/autostart/server_mode.hpp"
#include "core/autostart/user_manager.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "support/autostart.hpp"
#include "support/private_tree.hpp"
#include "support/user_manager_rig.hpp"
#include "zelk/common/json.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::autostart;
using namespace zelk::test;
namespace fx = zelk::test::fixtures;

namespace {

std::filesystem::path home() { return std::getenv("HOME"); }

// A daemon executable in the account's home and the binding of a home beside it.
AutostartBinding make_test_binding(const std::string& folder = "opt/zelk-2.4.1") {
  const auto dir = home() / folder;
  std::filesystem::create_directories(dir);
  fx::copy_file("/bin/true", dir / "zelkd", 0755);
  auto b = make_binding(kTestInstallId, (home() / ".local/share/zelk").string(), (dir / "zelkd").string());
  EXPECT_TRUE(b) << b.error().debug();
  return b ? *b : AutostartBinding{};
}

std::string unit_text(const AutostartBinding& b) {
  auto text = body(b);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

std::filesystem::path link_of(const AutostartBinding& b) {
  return std::filesystem::path(b.unit_path).parent_path() / "default.target.wants" / b.unit_name;
}

void expect_verified(const AutostartBinding& b) {
  auto verify = fx::run_command({"systemd-analyze", "--user", "verify", b.unit_path});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
}

void expect_enabled(const AutostartBinding& b, const UserManager& manager = real_user_manager()) {
  EXPECT_EQ(fx::read_file(b.unit_path), unit_text(b));
  EXPECT_EQ(mode_of(b.unit_path), 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(link_of(b)));
  auto c = configured(b, manager);
  EXPECT_TRUE(c) << c.error().debug();
  expect_verified(b);
}

void expect_absent(const AutostartBinding& b) {
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(b.unit_path)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_of(b))));
}

// Runs the body and reports the child's outcome; a real manager that cannot start skips.
void in_namespace(Manager manager, const std::function<void()>& body,
                  std::function<void(const std::filesystem::path&)> prepare = {}) {
  RigOptions options;
  options.manager = manager;
  options.prepare = std::move(prepare);
  const int rc = run_as_account(options, body);
  if (rc == kNoRealManager) GTEST_SKIP() << "systemd --user cannot run on this machine";
  EXPECT_EQ(rc, 0) << "the run as " << test_account().name << " failed; its output is above";
}

std::vector<zelk::common::json::Value> calls() {
  std::vector<zelk::common::json::Value> out;
  for (const auto& line : standin_calls()) {
    auto v = zelk::common::json::read_value(line);
    EXPECT_TRUE(v);
    if (v) out.push_back(*v);
  }
  return out;
}

class AutostartManager : public ::testing::TestWithParam<Manager> {};

}  // namespace

TEST_P(AutostartManager, EnableAndDisable) {
  in_namespace(GetParam(), [] {
    auto b = make_test_binding();
    // The unit folder does not exist yet: a disable has nothing to do.
    ASSERT_TRUE(apply(b, true));
    ASSERT_TRUE(apply(b, false));
    expect_enabled(b);
    EXPECT_EQ(mode_of(home() / ".config"), 0700u);
    EXPECT_EQ(mode_of(home() / ".config/systemd/user"), 0700u);

    // Enabling again finds the exact text and writes nothing, but still reloads and enables.
    const auto before = std::filesystem::last_write_time(b.unit_path);
    ASSERT_TRUE(apply(b, false));
    EXPECT_EQ(std::filesystem::last_write_time(b.unit_path), before);
    expect_enabled(b);

    ASSERT_TRUE(apply(b, true));
    expect_absent(b);
    auto gone = configured(b);
    ASSERT_FALSE(gone);
    expect_binding_refusal(gone.error());
  });
}

TEST_P(AutostartManager, UpgradeMovesTheEnabledUnit) {
  in_namespace(GetParam(), [] {
    auto current = make_test_binding("opt/zelk-2.4.1");
    auto next = make_test_binding("opt/zelk-2.5.0");
    // Nothing enabled yet: there is nothing to hand over.
    auto none = replace_for_upgrade(current, next);
    ASSERT_FALSE(none);
    ASSERT_TRUE(apply(current, false));
    auto moved = replace_for_upgrade(current, next);
    ASSERT_TRUE(moved) << moved.error().debug();
    expect_enabled(next);
    auto old = configured(current);
    ASSERT_FALSE(old);
    expect_binding_refusal(old.error());
    // A hand-over that already happened (an upgrade interrupted after it) is found done.
    auto again = replace_for_upgrade(current, next);
    ASSERT_TRUE(again) << again.error().debug();
    expect_enabled(next);
    // A third installation cannot take the unit from one it does not hold.
    auto third = make_test_binding("opt/zelk-2.6.0");
    auto stale = replace_for_upgrade(current, third);
    ASSERT_FALSE(stale);
    expect_binding_refusal(stale.error());
    EXPECT_EQ(fx::read_file(next.unit_path), unit_text(next));
  });
}

TEST_P(AutostartManager, ForeignUnitsAndDropInsAreLeftAlone) {
  in_namespace(GetParam(), [] {
    auto b = make_test_binding();
    const auto dir = std::filesystem::path(b.unit_path).parent_path();
    std::filesystem::create_directories(dir);
    fx::write_file(b.unit_path, "[Service]\nExecStart=/bin/false\n", 0600);
    auto foreign = apply(b, false);
    ASSERT_FALSE(foreign);
    expect_binding_refusal(foreign.error());
    auto foreign_off = apply(b, true);
    ASSERT_FALSE(foreign_off);
    EXPECT_EQ(fx::read_file(b.unit_path), "[Service]\nExecStart=/bin/false\n");
    std::filesystem::remove(b.unit_path);

    // A drop-in the manager loads beside our unit.
    std::filesystem::create_directories(dir / (b.unit_name + ".d"));
    fx::write_file(dir / (b.unit_name + ".d") / "override.conf", "[Service]\nEnvironment=X=1\n", 0600);
    auto dropped = apply(b, false);
    ASSERT_FALSE(dropped);
    expect_binding_refusal(dropped.error());
    // The write happened before the check; the written unit is what the next enable accepts.
    EXPECT_EQ(fx::read_file(b.unit_path), unit_text(b));
    EXPECT_FALSE(std::filesystem::exists(link_of(b)));
    std::filesystem::remove_all(dir / (b.unit_name + ".d"));
    ASSERT_TRUE(apply(b, false));
    expect_enabled(b);

    // A link that points elsewhere stops enable and disable before any change.
    std::filesystem::remove(link_of(b));
    std::filesystem::create_symlink("/etc/passwd", link_of(b));
    auto bad_link = apply(b, true);
    ASSERT_FALSE(bad_link);
    expect_binding_refusal(bad_link.error());
    EXPECT_EQ(fx::read_file(b.unit_path), unit_text(b));
    std::filesystem::remove(link_of(b));

    // The unit file gone but its link left: disable refuses rather than guess.
    ASSERT_TRUE(apply(b, false));
    std::filesystem::remove(b.unit_path);
    auto orphan_link = apply(b, true);
    ASSERT_FALSE(orphan_link);
    expect_binding_refusal(orphan_link.error());
  });
}

// A daemon folder whose path systemd refuses in a program path: enabling stops before anything is
// written, naming the character, and a unit an earlier version wrote for such a path (which
// systemd never loads) is not configured, whatever the manager shows of it.
TEST_P(AutostartManager, ProgramPathsSystemdRefusesAreNeverEnabled) {
  in_namespace(GetParam(), [] {
    const std::pair<std::string, std::string> rows[] = {
        {"opt/it's", "\"'\" (0x27)"},
        {"opt/say \"x\"", "\"\"\" (0x22)"},
        {"opt/back\\slash", "\"\\\" (0x5c)"},
        {"opt/tab\there", "the control byte 0x09"},
        {"opt/del\x7f", "the control byte 0x7f"},
    };
    for (const auto& [folder, named] : rows) {
      auto b = make_test_binding(folder);
      auto r = apply(b, false);
      ASSERT_FALSE(r) << folder;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << folder;
      EXPECT_EQ(r.error().text(), "the daemon's path holds " + named + ", which systemd refuses in the program a unit starts");
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(b.unit_path))) << folder;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_of(b)))) << folder;
    }

    // The unit as an earlier version wrote it: the program path escaped byte by byte, enabled.
    auto b = make_test_binding("opt/it's");
    auto program = unit_escape(b.executable, UnitWord::Argument);
    auto home_word = unit_escape(b.home, UnitWord::Argument);
    ASSERT_TRUE(program && home_word);
    auto plain = b;
    plain.executable = (home() / "opt/zelk-2.4.1/zelkd").string();
    std::string text = unit_text(plain);
    const auto line = text.find("ExecStart=");
    text.replace(line, text.find(' ', line) - line, "ExecStart=" + *program);
    const auto dir = std::filesystem::path(b.unit_path).parent_path();
    std::filesystem::create_directories(dir / "default.target.wants");
    fx::write_file(b.unit_path, text, 0600);
    std::filesystem::create_symlink(b.unit_path, link_of(b));
    ASSERT_TRUE(UserManager{}.run({"daemon-reload"}));
    auto c = configured(b);
    ASSERT_FALSE(c);
    expect_binding_refusal(c.error());
    ServerBinding server{b.install_id, b.home, b.executable};
    auto status = server_status(server);
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_EQ(status->state, ServerState::NotConfigured);
  });
}

// The manager's view must be the one the module writes to: another XDG_CONFIG_HOME on our side
// means the manager would never load the unit.
TEST_P(AutostartManager, UnitFolderTheManagerDoesNotSearch) {
  in_namespace(GetParam(), [] {
    std::filesystem::create_directories(home() / "elsewhere");
    ::setenv("XDG_CONFIG_HOME", (home() / "elsewhere").c_str(), 1);
    auto b = make_test_binding();
    auto r = apply(b, false);
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_FALSE(r);
    expect_binding_refusal(r.error());
    EXPECT_FALSE(std::filesystem::exists(b.unit_path));
  });
}

INSTANTIATE_TEST_SUITE_P(Managers, AutostartManager, ::testing::Values(Manager::StandIn, Manager::Real),
                         [](const auto& info) { return info.param == Manager::Real ? "Real" : "StandIn"; });

TEST(AutostartStandIn, CommandsRunWithTheFixedEnvironment) {
  in_namespace(Manager::StandIn, [] {
    ::setenv("PATH", "/nonexistent", 1);
    ::setenv("SYSTEMD_UNIT_PATH", "/tmp/evil", 1);
    auto b = make_test_binding();
    ASSERT_TRUE(apply(b, false));
    auto all = calls();
    std::vector<std::string> argvs;
    for (const auto& c : all) {
      std::string line;
      for (const auto& a : c["argv"]) line += (line.empty() ? "" : " ") + a.get<std::string>();
      argvs.push_back(line);
      const auto& env = c["env"];
      EXPECT_EQ(env.size(), 3u) << env.dump();
      EXPECT_EQ(env["XDG_RUNTIME_DIR"], runtime_dir().string());
      EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + runtime_dir().string() + "/bus");
      EXPECT_EQ(env["HOME"], home().string());
    }
    const std::vector<std::string> want = {
        "--user show --property=UnitPath --value",
        "--user daemon-reload",
        "--user show " + b.unit_name + " --property=Names --value",
        "--user show " + b.unit_name + " --property=DropInPaths --value",
        "--user show " + b.unit_name + " --property=FragmentPath --value",
        "--user enable " + b.unit_name,
    };
    EXPECT_EQ(argvs, want);
  });
}

TEST(AutostartStandIn, ManagerFaults) {
  in_namespace(Manager::StandIn, [] {
    auto b = make_test_binding();
    struct Row {
      std::string fault;
      ErrorKind kind;
      std::string_view message;
    };
    const std::vector<Row> rows = {
        {R"({"show:UnitPath": "exit1"})", ErrorKind::Other, kUserSystemdUnavailable},
        {R"({"show:UnitPath": "output:65537"})", ErrorKind::Other, kUserSystemdUnavailable},
        // At the bound the output is read; it just does not name the unit folder.
        {R"({"show:UnitPath": "output:65536"})", ErrorKind::InvalidData, kBindingRefusal},
        {R"({"show:UnitPath": "unit-path-without"})", ErrorKind::InvalidData, kBindingRefusal},
        {R"({"show:Names": "alias"})", ErrorKind::InvalidData, kBindingRefusal},
        {R"({"show:DropInPaths": "drop-in"})", ErrorKind::InvalidData, kBindingRefusal},
        {R"({"daemon-reload": "exit1"})", ErrorKind::Other, kUserSystemdUnavailable},
        {R"({"enable": "exit1"})", ErrorKind::Other, kUserSystemdUnavailable},
    };
    for (const auto& row : rows) {
      standin_control(R"({"faults": )" + row.fault + "}");
      auto r = apply(b, false);
      ASSERT_FALSE(r) << row.fault;
      EXPECT_TRUE(r.error().is(row.kind, row.message)) << row.fault << " " << r.error().debug();
      EXPECT_FALSE(std::filesystem::exists(link_of(b))) << row.fault;
    }
    standin_control("{}");
    ASSERT_TRUE(apply(b, false));
    expect_enabled(b);
  });
}

// A wedged manager must not hold the caller (and the home locks it holds) for ever. The bound is
// shortened here; the stand-in hangs and leaves a child holding its output open.
TEST(AutostartStandIn, HangingManagerIsBoundedAndKilled) {
  in_namespace(Manager::StandIn, [] {
    auto b = make_test_binding();
    standin_control(R"({"faults": {"*": "hang"}})");
    UserManager quick{std::chrono::milliseconds(4000)};
    const auto start = std::chrono::steady_clock::now();
    auto r = apply(b, false, quick);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // Reported as the failed run it is.
    EXPECT_TRUE(r.error().is(ErrorKind::Other, kUserSystemdUnavailable)) << r.error().debug();
    EXPECT_LT(took, std::chrono::seconds(20));
    // Nothing of the run is left: the stand-in and the child it started are gone. (A killed
    // process may still be waiting for a loaded machine to run its exit, and a killed orphan may
    // wait as a zombie for the machine's init to reap it.)
    std::ifstream pids(runtime_dir() / "systemctl-standin" / "hung.pids");
    int seen = 0;
    auto state_of = [](pid_t pid) {
      std::string stat;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
      const auto close = stat.rfind(')');
      return close == std::string::npos ? std::string() : stat.substr(close + 2, 1);
    };
    for (pid_t pid; pids >> pid; ++seen) {
      std::string state = state_of(pid);
      for (int i = 0; i < 500 && !state.empty() && state != "Z"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = state_of(pid);
      }
      EXPECT_TRUE(state.empty() || state == "Z") << pid << " is still " << state;
    }
    EXPECT_EQ(seen, 2);
  });
}

TEST(AutostartStandIn, RuntimeFolderAndBusAreChecked) {
  const auto& account = test_account();
  const std::string run = "/run/user/" + std::to_string(account.uid);
  struct Row {
    std::string what;
    std::function<void(const std::filesystem::path&)> prepare;
    bool reaches_manager = false;
  };
  const std::vector<Row> rows = {
      {"runtime folder 0755", [run](const auto&) { ::chmod(run.c_str(), 0755); }},
      {"bus not a socket",
       [run, &account](const auto&) {
         ::unlink((run + "/bus").c_str());
         fx::write_file(run + "/bus", "", 0600);
         ::chown((run + "/bus").c_str(), account.uid, account.gid);
       }},
      {"bus of another user", [run](const auto&) { ::chown((run + "/bus").c_str(), 0, 0); }},
      {"account home writable by its group", [](const std::filesystem::path& home) { ::chmod(home.c_str(), 0770); },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    in_namespace(Manager::StandIn, [&row] {
      auto b = make_binding(kTestInstallId, "/home/z", "/opt/zelkd");
      ASSERT_TRUE(b);
      for (bool disable : {false, true}) {
        auto r = apply(*b, disable);
        ASSERT_FALSE(r);
        expect_binding_refusal(r.error());
      }
      auto c = configured(*b);
      ASSERT_FALSE(c);
      EXPECT_EQ(!standin_calls().empty(), row.reaches_manager);
    }, row.prepare);
  }
}

TEST(AutostartStandIn, RootIsRefused) {
  ASSERT_EQ(::geteuid(), 0u);
  auto r = real_user_manager().command({"show", "--property=UnitPath", "--value"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Unsupported, kAutostartUnavailable)) << r.error().debug();
}

TEST(AutostartServerMode, LingerTable) {
  const auto& account = test_account();
  const std::string linger = "/var/lib/systemd/linger";
  const std::string file = linger + "/" + account.name;
  struct Row {
    std::string what;
    std::function<void(const std::filesystem::path&)> prepare;
    bool enable;
    ServerState want;
  };
  auto dir = [linger](mode_t mode) { ::mkdir(linger.c_str(), 0755); ::chmod(linger.c_str(), mode); };
  const std::vector<Row> rows = {
      {"no linger folder", [linger](const auto&) { ::rmdir(linger.c_str()); }, true, ServerState::Unavailable},
      {"no linger file", [dir](const auto&) { dir(0755); }, true, ServerState::NotConfigured},
      {"linger and the unit", [dir, file](const auto&) { dir(0755); fx::write_file(file, "", 0644); }, true,
       ServerState::Ready},
      {"linger, no unit", [dir, file](const auto&) { dir(0755); fx::write_file(file, "", 0644); }, false,
       ServerState::NotConfigured},
      {"linger file of the user",
       [dir, file, &account](const auto&) {
         dir(0755);
         fx::write_file(file, "", 0644);
         ::chown(file.c_str(), account.uid, account.gid);
       },
       true, ServerState::Conflict},
      {"linger folder writable by others", [dir, file](const auto&) { dir(0777); fx::write_file(file, "", 0644); },
       true, ServerState::Conflict},
      {"linger folder unreadable", [dir, file](const auto&) { dir(0700); fx::write_file(file, "", 0644); }, true,
       ServerState::Unavailable},
      {"linger entry is a link",
       [dir, file](const auto&) { dir(0755); std::filesystem::create_symlink("/etc/hostname", file); }, true,
       ServerState::Conflict},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    in_namespace(Manager::StandIn, [&row] {
      auto b = make_test_binding();
      if (row.enable) { ASSERT_TRUE(apply(b, false)); }
      ServerBinding s{b.install_id, b.home, b.executable};
      auto status = server_status(s);
      ASSERT_TRUE(status) << status.error().debug();
      EXPECT_EQ(status->mode, ServerMode::LinuxLinger);
      EXPECT_EQ(state_name(status->state), state_name(row.want));
      auto instructions = server_instructions(s);
      ASSERT_TRUE(instructions);
      EXPECT_EQ(instructions->status, *status);
      EXPECT_EQ(instructions->steps->size(), 4u);
    }, row.prepare);
  }
  // A unit file that is not ours is in the way whatever linger says.
  in_namespace(Manager::StandIn, [] {
    auto b = make_test_binding();
    std::filesystem::create_directories(std::filesystem::path(b.unit_path).parent_path());
    fx::write_file(b.unit_path, "[Unit]\n", 0600);
    auto status = server_status(ServerBinding{b.install_id, b.home, b.executable});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, ServerState::Conflict);
  });
}

// The fault the unit's escaping mends, shown with the real manager: a home and a daemon folder
// holding "${HOME}" and "$$" reach the started program unchanged.
TEST(AutostartRealManager, DollarSignsReachTheDaemonLiterally) {
  in_namespace(Manager::Real, [] {
    const auto dir = home() / "opt ${HOME} $$ %h";
    std::filesystem::create_directories(dir);
    fx::write_file(dir / "zelkd", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/argv.txt\"\n", 0755);
    auto b = make_binding(kTestInstallId, "/h/${HOME}/$$/%h", (dir / "zelkd").string());
    ASSERT_TRUE(b);
    ASSERT_TRUE(apply(*b, false));
    expect_verified(*b);
    ASSERT_TRUE(real_user_manager().run({"start", b->unit_name}));
    const auto out = home() / "argv.txt";
    for (int i = 0; i < 250 && !std::filesystem::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fx::read_file(out), (dir / "zelkd").string() + "\n--zelk-internal=persistent-start-v1\n--home\n" +
                                      "/h/${HOME}/$$/%h\n");
    real_user_manager().run({"stop", b->unit_name});
    ASSERT_TRUE(apply(*b, true));
  });
}
