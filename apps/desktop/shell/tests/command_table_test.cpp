// The dispatcher's table as it runs, checked against the program's command list written out here
// by hand: every name, its arguments in reading order with their kinds, and where it runs. Then the
// dispatcher itself over a bare window shell app: names outside the table are not handled, and
// missing or mistyped arguments are refused before any body (or managed state) is reached.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "session_support.hpp"
#include "support/command_rig.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using commands::ArgKind;

struct Arg {
  std::string key;
  ArgKind kind;
  bool operator==(const Arg&) const = default;
};

struct Expected {
  Runs runs;
  std::vector<Arg> args;
};

constexpr ArgKind T = ArgKind::Text;
constexpr ArgKind OT = ArgKind::OptionalText;
constexpr ArgKind B = ArgKind::Bool;
constexpr ArgKind O = ArgKind::Object;
constexpr ArgKind OO = ArgKind::OptionalObject;
constexpr Runs P = Runs::InPlace;
constexpr Runs K = Runs::Task;

const std::map<std::string, Expected>& program_commands() {
  static const std::map<std::string, Expected> table = {
      // The command layer.
      {"api_request", {K, {{"req", O}}}},
      {"daemon_status", {P, {}}},
      {"daemon_connection", {P, {}}},
      {"daemon_restart", {K, {}}},
      {"prepare_for_update", {K, {}}},
      {"runtime_diagnostics", {K, {}}},
      // The application shell.
      {"settings_get", {P, {}}},
      {"settings_set", {P, {{"patch", O}}}},
      {"telemetry_status", {P, {}}},
      {"telemetry_set_enabled", {P, {{"enabled", B}}}},
      {"telemetry_test_event", {P, {}}},
      {"data_dir_info", {P, {}}},
      {"data_dir_usage", {K, {}}},
      {"change_data_dir", {K, {{"newDir", T}, {"moveData", B}}}},
      {"open_path", {P, {{"path", T}}}},
      {"set_window_theme", {P, {{"theme", T}, {"chrome", OO}}}},
      // Device identity. device_info may have to read the hardware (lsblk can take seconds), so
      // it runs as a task to keep the window answering.
      {"device_info", {K, {}}},
      {"device_pin_status", {K, {}}},
      {"repair_device_pin", {K, {}}},
      // The cloud account.
      {"cloud_me", {K, {}}},
      {"cloud_set_locale", {K, {{"locale", OT}}}},
      {"cloud_totp_setup", {K, {}}},
      {"cloud_totp_confirm", {K, {{"code", T}}}},
      {"cloud_totp_disable", {K, {{"password", T}, {"totp", T}}}},
      {"cloud_forgot_password", {K, {{"email", T}}}},
      {"cloud_reset_password", {K, {{"email", T}, {"code", T}, {"newPassword", T}}}},
      {"cloud_devices", {K, {{"manageToken", OT}}}},
      {"cloud_remove_device", {K, {{"deviceId", T}, {"manageToken", OT}}}},
      {"cloud_signup", {K, {{"email", T}, {"password", T}, {"turnstileToken", T}}}},
      {"cloud_logout", {K, {}}},
      {"cloud_logout_local", {K, {}}},
      // The daemon event stream.
      {"events_subscribe", {P, {{"protocol", OT}}}},
      {"events_unsubscribe", {P, {}}},
      // Sign-in.
      {"browser_auth_begin", {K, {}}},
      {"browser_auth_status", {P, {}}},
      {"browser_auth_cancel", {P, {}}},
      // Hand-over and workspaces.
      {"account_switch_workspace", {K, {{"workspaceId", T}}}},
      {"team_accept_ownership", {K, {{"token", T}, {"expectedWorkspaceId", T}}}},
      // Sync keys.
      {"sync_keys_setup", {K, {}}},
      {"sync_keys_recover", {K, {}}},
      {"sync_keys_rotation_code", {K, {}}},
      {"sync_keys_lock", {K, {}}},
      {"sync_keys_unlock", {K, {}}},
      {"sync_keys_state", {K, {}}},
      {"sync_reset_offer", {K, {}}},
      // Automation keys.
      {"api_keys_context", {K, {}}},
      {"api_keys_local", {K, {}}},
      {"api_keys_list", {K, {{"cursor", OT}}}},
      {"api_keys_show", {K, {{"id", T}, {"expected", O}}}},
      {"api_keys_create", {K, {{"input", O}}}},
      {"api_keys_resume", {K, {{"id", T}}}},
      {"api_keys_rename", {K, {{"id", T}, {"name", T}, {"expected", O}}}},
      {"api_keys_revoke", {K, {{"id", T}, {"expected", O}}}},
      {"api_key_copy_once", {K, {{"id", T}}}},
      {"api_token_rotate", {K, {}}},
      {"reveal_api_token", {P, {}}},
      // Signed updates. The reveal waits for the desktop's opener, which may return only when the
      // file manager closes: a task, so the window is never frozen meanwhile.
      {"update_check_signed", {K, {}}},
      {"update_download_signed", {K, {}}},
      {"update_install_signed", {P, {}}},
      {"update_reveal_signed", {K, {}}},
  };
  return table;
}

std::vector<Arg> args_of(const CommandTable::Row& row) {
  std::vector<Arg> out;
  for (const auto& spec : row.args) out.push_back({spec.key, spec.kind});
  return out;
}

TEST(CommandTable, HoldsExactlyTheProgramsCommandsWithTheirArgumentsAndManner) {
  register_commands();
  const auto& expected = program_commands();
  ASSERT_EQ(expected.size(), 60u);
  const auto& rows = command_table().rows();
  for (const auto& [name, row] : rows) EXPECT_TRUE(expected.contains(name)) << "unexpected command " << name;
  for (const auto& [name, want] : expected) {
    auto found = rows.find(name);
    if (found == rows.end()) {
      ADD_FAILURE() << "missing command " << name;
      continue;
    }
    const CommandTable::Row& row = found->second;
    EXPECT_EQ(row.runs, want.runs) << name;
    EXPECT_EQ(args_of(row), want.args) << name;
    // A row runs through the one body its manner names.
    EXPECT_EQ(static_cast<bool>(row.in_place), want.runs == Runs::InPlace) << name;
    EXPECT_EQ(static_cast<bool>(row.task), want.runs == Runs::Task) << name;
  }
  EXPECT_EQ(rows.size(), 60u);
}

// The dispatcher over an app that manages nothing: an argument refusal must come before any body
// looks a state up (which would end the program).
class Dispatch : public ::testing::Test {
 protected:
  struct Answer {
    bool handled = false;
    bool ok = false;
    std::string body;
    json::Value value() const { return json::read_value(body).value(); }
  };

  void SetUp() override {
    register_commands();
    auto builder = webshell::Builder::create();
    ASSERT_TRUE(builder) << builder.error();
    auto built = builder->build(webshell::Context{});
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    handle_.emplace(app_->handle());
  }

  Answer invoke(std::string_view name, std::string_view payload, bool bytes = false) {
    webshell::Invocation call;
    call.name = std::string(name);
    if (bytes) call.body_kind = webshell::Invocation::BodyKind::Bytes;
    call.body = common::SecretBuffer(common::byte_view(payload));
    auto done = std::make_shared<std::promise<webshell::Responder::Reply>>();
    auto answer = done->get_future();
    webshell::Responder reply(call.name, [done](webshell::Responder::Reply r) { done->set_value(std::move(r)); });
    Answer out;
    out.handled = dispatch_command(*handle_, call, reply);
    if (!out.handled) return out;
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name;
      return out;
    }
    auto r = answer.get();
    out.ok = r.ok;
    out.body.assign(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    return out;
  }

  std::optional<webshell::App> app_;
  std::optional<webshell::AppHandle> handle_;
};

TEST_F(Dispatch, NamesOutsideTheTableAreNotHandled) {
  for (const char* name : {"daemon_Status", " daemon_status", "daemon_status ", "daemon_status2", "daemon_statu", "",
                           "DAEMON_STATUS", "plugin:event|listen"}) {
    EXPECT_FALSE(invoke(name, "{}").handled) << "'" << name << "'";
  }
}

TEST_F(Dispatch, ArgumentsThatCannotBeReadAreRefusedWithTheInvalidArgsText) {
  struct Case {
    const char* command;
    const char* payload;
    bool bytes;
    const char* answer;  // the JSON string's text; a prefix when it ends in "*"
  } cases[] = {
      // Missing required keys, whatever the kind.
      {"api_request", "{}", false, "invalid args `req` for command `api_request`: command api_request missing required key req"},
      {"settings_set", "{\"other\":1}", false, "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
      {"telemetry_set_enabled", "{}", false, "invalid args `enabled` for command `telemetry_set_enabled`: command telemetry_set_enabled missing required key enabled"},
      // The first argument in reading order wins.
      {"cloud_remove_device", "{\"manageToken\":\"t\"}", false, "invalid args `deviceId` for command `cloud_remove_device`: command cloud_remove_device missing required key deviceId"},
      {"change_data_dir", "{\"moveData\":\"yes\"}", false, "invalid args `newDir` for command `change_data_dir`: command change_data_dir missing required key newDir"},
      {"change_data_dir", "{\"newDir\":\"/x\",\"moveData\":\"yes\"}", false, "invalid args `moveData` for command `change_data_dir`: *"},
      {"api_keys_rename", "{\"id\":\"k\",\"expected\":{}}", false, "invalid args `name` for command `api_keys_rename`: command api_keys_rename missing required key name"},
      {"cloud_signup", "{\"email\":\"a@b\",\"password\":7}", false, "invalid args `password` for command `cloud_signup`: *"},
      // Wrong JSON types: a string is not a bool, null is not a text, a number is not an optional text.
      {"telemetry_set_enabled", "{\"enabled\":\"true\"}", false, "invalid args `enabled` for command `telemetry_set_enabled`: *"},
      {"open_path", "{\"path\":null}", false, "invalid args `path` for command `open_path`: *"},
      {"cloud_devices", "{\"manageToken\":5}", false, "invalid args `manageToken` for command `cloud_devices`: *"},
      {"api_keys_list", "{\"cursor\":[]}", false, "invalid args `cursor` for command `api_keys_list`: *"},
      {"events_subscribe", "{\"protocol\":true}", false, "invalid args `protocol` for command `events_subscribe`: *"},
      // Records are read by their own readers.
      {"api_request", "{\"req\":\"GET /v1/health\"}", false, "invalid args `req` for command `api_request`: *"},
      {"api_keys_show", "{\"id\":\"k\",\"expected\":[1]}", false, "invalid args `expected` for command `api_keys_show`: *"},
      {"api_keys_create", "{\"input\":7}", false, "invalid args `input` for command `api_keys_create`: *"},
      {"set_window_theme", "{\"theme\":\"dark\",\"chrome\":5}", false, "invalid args `chrome` for command `set_window_theme`: *"},
      // A payload that is not an object has no keys; raw bytes have none to read.
      {"account_switch_workspace", "[\"w\"]", false, "invalid args `workspaceId` for command `account_switch_workspace`: command account_switch_workspace missing required key workspaceId"},
      {"team_accept_ownership", "abc", true, "invalid args `token` for command `team_accept_ownership`: command team_accept_ownership expected a value for key token but the IPC call used a bytes payload"},
      {"settings_set", "{}", true, "invalid args `patch` for command `settings_set`: command settings_set expected a value for key patch but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.command) + " " + c.payload;
    const Answer answer = invoke(c.command, c.payload, c.bytes);
    ASSERT_TRUE(answer.handled) << what;
    EXPECT_FALSE(answer.ok) << what;
    const json::Value value = answer.value();
    ASSERT_TRUE(value.is_string()) << what << ": " << answer.body;
    const std::string text = value.get<std::string>();
    std::string want = c.answer;
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(text.starts_with(want) && text.size() > want.size()) << what << ": " << text;
    } else {
      EXPECT_EQ(text, want) << what;
    }
  }
}

TEST_F(Dispatch, CommandsWithoutArgumentsOrWithOptionalOnesRunWhateverElseThePayloadHolds) {
  // No state is needed by these bodies, so each answer is the body's own.
  std::optional<std::string> manual;
  for (auto [payload, bytes] : {std::pair{"{}", false}, {"{\"x\":1}", false}, {"\x01\x02", true}, {"7", false}}) {
    const Answer answer = invoke("update_install_signed", payload, bytes);
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    const std::string text = answer.value().get<std::string>();
    EXPECT_FALSE(text.starts_with("invalid args")) << text;
    if (!manual) manual = text;
    EXPECT_EQ(text, *manual);
  }
  // An absent or null optional object is no colours; the theme alone is judged by the body.
  for (const char* payload : {"{\"theme\":\"sepia\"}", "{\"theme\":\"sepia\",\"chrome\":null}",
                              "{\"chrome\":null,\"theme\":\"sepia\",\"other\":[1,2]}"}) {
    const Answer answer = invoke("set_window_theme", payload);
    EXPECT_FALSE(answer.ok) << payload;
    EXPECT_EQ(answer.value().get<std::string>(), "unknown theme \"sepia\" (expected \"dark\" or \"light\")") << payload;
  }
}

// A command's own failure keeps its kind through the dispatcher: an error object with its four
// keys for the commands that fail with one, a plain JSON string for the others.
TEST(CommandFailures, ReachThePageAsAnErrorObjectOrAsAText) {
  daemon::testing::DaemonRig daemon("command-failures");
  session::testing::StoreFixture fixture;
  // No hardware readings and no saved device id: the identity cannot be had.
  fs::remove(fixture.hardware().sources().root / "etc/machine-id");
  fs::remove(fixture.hardware().sources().root / "sys/block/sda/device/serial");
  fixture.hardware().mode("empty");
  testing::CommandRig::Options options;
  options.sessions = fixture.open();
  testing::CommandRig rig(daemon, options);

  const testing::Answer info = rig.invoke("device_info");
  ASSERT_TRUE(info.handled);
  EXPECT_FALSE(info.ok);
  const json::Value error = info.value();
  ASSERT_TRUE(error.is_object()) << info.body;
  EXPECT_EQ(error.size(), 4u) << info.body;
  EXPECT_EQ(error["code"], "internal");
  EXPECT_TRUE(error["message"].is_string());
  EXPECT_TRUE(error["details"].is_null());
  EXPECT_EQ(error["status"], 0);

  const testing::Answer moved = rig.invoke("change_data_dir", R"({"newDir":"relative/folder","moveData":false})");
  ASSERT_TRUE(moved.handled);
  EXPECT_FALSE(moved.ok);
  EXPECT_TRUE(moved.value().is_string()) << moved.body;
}

}  // namespace
}  // namespace zelk::desktop::app
