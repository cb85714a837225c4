// The daemon's own session as GET /v1/licence reports it, read by tables of replies and compared
// with the shell's identity by a table of cases; and the same reader over the reply of a real
// daemon stand-in process run from a signed payload.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "fixtures/daemon_payload.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "net/https.hpp"
#include "session/daemon_status.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::session {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using Reading = DaemonSessionStatus::Reading;

// The device id, key and workspace here are repeated as dev, key and ws in the comparison table,
// and as literals in the JSON bodies that must read back as this value. Change one and the aligned
// and equality cases stop matching. The capability marker and logout_seq stay at their defaults,
// so a test that expects them sets them itself.
DaemonSessionStatus active() {
  DaemonSessionStatus s;
  s.state = "active";
  s.online = true;
  s.device_id = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  s.sign_pub = "key=";
  s.workspace_id = "ws-1";
  s.account_id = "acct";
  return s;
}

// Each body goes through both entry points, which must agree: where from_json gives no value,
// from_response with status 200 gives Invalid, and otherwise the same status wrapped in a Reading.
// Only state is required; an ill-typed optional member costs that member, not the whole reply.
TEST(DaemonSessionStatusReader, BodiesOfA200Reply) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<DaemonSessionStatus> expected;
  };
  DaemonSessionStatus full = active();
  full.has_registered_kx_marker = true;
  full.logout_seq = 7;
  // Holds a state and nothing else, so a case that expects it shows that the odd member in its
  // body left no trace. For example, a logout_seq of 2.5 reads exactly as if the key were not
  // there.
  DaemonSessionStatus bare;
  bare.state = "migrating";
  // 18446744073709551615 is 2^64 - 1. It has to be read as an integer, because a double would
  // round it to 2^64; one more no longer fits and counts as absent.
  DaemonSessionStatus max_seq = bare;
  max_seq.logout_seq = std::numeric_limits<std::uint64_t>::max();
  DaemonSessionStatus last_key = bare;
  last_key.state = "signed_out";
  DaemonSessionStatus marker = bare;
  marker.has_registered_kx_marker = true;
  const Case cases[] = {
      {"every member",
       R"({"state":"active","online":true,"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","sign_pub":"key=",)"
       R"("workspace":{"id":"ws-1","name":"n"},"account_id":"acct","capabilities":["x","registered_kx_marker"],)"
       R"("logout_seq":7,"unknown":{"deep":[1]}})",
       full},
      {"state only, another value kept as text", R"({"state":"migrating"})", bare},
      {"state a number", R"({"state":1})", std::nullopt},
      {"no state", R"({"online":true})", std::nullopt},
      {"not an object", R"(["state"])", std::nullopt},
      {"trailing characters", R"({"state":"active"} x)", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"members of the wrong type count as absent",
       R"({"state":"migrating","online":"yes","device_id":5,"sign_pub":null,"workspace":"ws","account_id":[],)"
       R"("capabilities":"registered_kx_marker"})",
       bare},
      {"workspace without a string id", R"({"state":"migrating","workspace":{"id":3}})", bare},
      {"logout_seq minus one", R"({"state":"migrating","logout_seq":-1})", bare},
      {"logout_seq two and a half", R"({"state":"migrating","logout_seq":2.5})", bare},
      {"logout_seq the largest 64-bit value", R"({"state":"migrating","logout_seq":18446744073709551615})", max_seq},
      {"logout_seq past 64 bits", R"({"state":"migrating","logout_seq":18446744073709551616})", bare},
      {"a repeated key keeps its last value", R"({"state":"migrating","state":"signed_out"})", last_key},
      {"a marker followed by a space", R"({"state":"migrating","capabilities":["registered_kx_marker "]})", bare},
      {"the marker among other elements", R"({"state":"migrating","capabilities":[1,null,"registered_kx_marker"]})",
       marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaemonSessionStatus::from_json(c.body), c.expected);
    // Status 200 is what lets the body be parsed as a session at all; the next test gives a
    // well-formed active body with 204 and gets OtherStatus.
    const Reading reading = DaemonSessionStatus::from_response(200, c.body);
    if (c.expected) EXPECT_EQ(reading, Reading(*c.expected));
    else EXPECT_EQ(reading, Reading(DaemonSessionStatus::Invalid{}));
  }
}

// The same body is read twice with different fallbacks. When error is missing or not a string, the
// 401 reading carries "unauthorized" while daemon_error_code returns "unknown". An empty error
// string is still a string, so both keep it as it is.
TEST(DaemonSessionStatusReader, StatusesOtherThan200AndTheErrorCode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    Reading expected;
    std::string error_code;
  };
  const Case cases[] = {
      {401, R"({"error":"daemon.unauthorized","message":"m"})", DaemonSessionStatus::Unauthorized{"daemon.unauthorized"},
       "daemon.unauthorized"},
      {401, R"({"error":""})", DaemonSessionStatus::Unauthorized{""}, ""},
      {401, "", DaemonSessionStatus::Unauthorized{"unauthorized"}, "unknown"},
      {401, R"({"error":{"code":"x"}})", DaemonSessionStatus::Unauthorized{"unauthorized"}, "unknown"},
      {401, R"(["error"])", DaemonSessionStatus::Unauthorized{"unauthorized"}, "unknown"},
      // A 401 is read as a rejection whatever its body says otherwise.
      {401, R"({"state":"active"})", DaemonSessionStatus::Unauthorized{"unauthorized"}, "unknown"},
      {404, R"({"error":"daemon.not_found"})", DaemonSessionStatus::OtherStatus{404}, "daemon.not_found"},
      {500, "", DaemonSessionStatus::OtherStatus{500}, "unknown"},
      {204, R"({"state":"active"})", DaemonSessionStatus::OtherStatus{204}, "unknown"},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the status and body together identify the one that failed.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(DaemonSessionStatus::from_response(c.status, c.body), c.expected);
    EXPECT_EQ(daemon_error_code(c.body), c.error_code);
  }
}

// The table fixes the order of the rules. A signed_out state decides first, then an absent or
// empty field on either side gives Unknown, and only then does a difference give Mismatched. So a
// daemon without a device id but with key "b" against "key=" is Unknown, not Mismatched. A state
// such as migrating does not stop the fields from being compared.
TEST(DaemonIdentityComparison, FirstMatchingRuleWins) {
  using A = DaemonAlignment;
  const std::optional<std::string> dev = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", key = "key=", ws = "ws-1";
  struct Case {
    const char* name;
    DaemonSessionStatus status;
    std::optional<std::string> device, sign_pub, workspace;
    A expected;
  };
  // Starts from a fresh active() for each call, so a case differs from the aligned one just by its
  // own change and nothing carries over to the next row.
  auto with = [](auto change) {
    DaemonSessionStatus s = active();
    change(s);
    return s;
  };
  DaemonSessionStatus signed_out;
  signed_out.state = "signed_out";
  const Case cases[] = {
      {"aligned", active(), dev, key, ws, A::Aligned},
      {"the account is not compared here", with([](auto& s) { s.account_id = "other"; }), dev, key, ws, A::Aligned},
      {"signed out with nothing else known", signed_out, std::nullopt, std::nullopt, std::nullopt, A::SignedOut},
      {"signed out beats a mismatch", with([](auto& s) { s.state = "signed_out"; s.device_id = "X"; }), dev, key, ws,
       A::SignedOut},
      {"daemon workspace absent", with([](auto& s) { s.workspace_id.reset(); }), dev, key, ws, A::Unknown},
      {"shell workspace absent", active(), dev, key, std::nullopt, A::Unknown},
      {"daemon key absent", with([](auto& s) { s.sign_pub.reset(); }), dev, key, ws, A::Unknown},
      {"shell key absent", active(), dev, std::nullopt, ws, A::Unknown},
      {"shell device absent", active(), std::nullopt, key, ws, A::Unknown},
      {"daemon device absent, other fields differing", with([](auto& s) { s.device_id.reset(); s.sign_pub = "b"; }),
       dev, key, ws, A::Unknown},
      {"empty shell workspace", active(), dev, key, std::string(), A::Unknown},
      {"empty daemon workspace", with([](auto& s) { s.workspace_id = ""; }), dev, key, ws, A::Unknown},
      {"another device", with([](auto& s) { s.device_id = "ZYXWVUTSRQPONMLKJIHGFEDCBA"; }), dev, key, ws,
       A::Mismatched},
      {"another key", with([](auto& s) { s.sign_pub = "key2"; }), dev, key, ws, A::Mismatched},
      {"another workspace", with([](auto& s) { s.workspace_id = "ws-2"; }), dev, key, ws, A::Mismatched},
      {"not active but aligned fields", with([](auto& s) { s.state = "migrating"; s.online = false; }), dev, key, ws,
       A::Aligned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_daemon_identity(c.status, c.device, c.sign_pub, c.workspace), c.expected);
  }
}

// The reply of a real daemon process: what the stand-in is told to serve is what the reader sees,
// and its bearer token rule answers 401 with the daemon's own code.
TEST(DaemonSessionStatusReader, RepliesOfTheDaemonStandin) {
  fx::FixtureDir dir("licence-standin");
  const fs::path root = dir / "payload", home = dir / "home";
  // Stands in for the user's data directory, so that the processes started below are pointed at
  // the fixture instead of the real one.
  fs::create_directory(dir / "xdg");
  fx::build_daemon_payload(root);
  auto env = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "-u", "ZELKD_STANDIN_CONTROL", "XDG_DATA_HOME=" + (dir / "xdg").string()});
    return argv;
  };
  // Setup runs to its end before the daemon starts, and both are given the same home directory.
  fx::run_checked(env({(root / "zelkd").string(), "--runtime-setup", "--lifecycle", "desktop", "--home", home.string(),
                       "--quiet"}));
  // Port 0 asks the system for a free port, so parallel runs do not collide. The number it picked
  // is known only from the pid file.
  fx::RunningChild daemon(env({(root / "zelkd").string(), "--home", home.string(), "--port", "0", "--host", "127.0.0.1",
                               "--quiet"}));
  // The pid file appears once the daemon listens; the bound only keeps a broken start from hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(home / "zelkd.pid") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(home / "zelkd.pid"));
  // The pid file is a JSON object; its port member completes the base address used by the
  // requests.
  const auto pid = common::json::read_value(fx::read_file(home / "zelkd.pid"));
  ASSERT_TRUE(pid);
  const std::string base = "http://127.0.0.1:" + std::to_string((*pid)["port"].get<int>());
  std::string token = fx::read_file(home / "zelkd.token");
  // Leaves the last character of the file out of the bearer value. The file must hold at least one
  // character, since pop_back needs a non-empty string.
  token.pop_back();

  // A failed transfer becomes OtherStatus{0}, a value no expectation below uses, so a connection
  // problem shows up as a failed comparison.
  auto get = [&](std::string_view bearer) -> Reading {
    net::Request request;
    request.url = base + "/v1/licence";
    request.headers.push_back(net::Header{"Authorization", common::SecretString("Bearer " + std::string(bearer))});
    net::ClientOptions plain;
    plain.protocols = "http";
    auto reply = net::perform(plain, request);
    if (!reply) return DaemonSessionStatus::OtherStatus{0};
    // The view points into the reply's own bytes, which live until the reading has been made.
    return DaemonSessionStatus::from_response(
        reply->status, std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  };
  // Writes the control document into the daemon's home while the daemon is running; the next
  // request is expected to show it without a restart.
  auto serve = [&](const common::json::Value& control) {
    fx::write_file(home / "zelkd-standin-control.json", control.dump(), 0600);
  };

  DaemonSessionStatus signed_out;
  signed_out.state = "signed_out";
  EXPECT_EQ(get(token), Reading(signed_out));

  serve({{"licence",
          {{"state", "active"}, {"online", true}, {"device_id", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, {"sign_pub", "key="},
           {"workspace", {{"id", "ws-1"}}}, {"account_id", "acct"}, {"logout_seq", 3}}}});
  DaemonSessionStatus expected = active();
  expected.logout_seq = 3;
  EXPECT_EQ(get(token), Reading(expected));

  // The licence is given as a string here, not an object. Invalid belongs to a 200 reply whose
  // body cannot be read, so this differs from the 503 below, where the status alone decides.
  serve({{"licence", R"({"state":1})"}});
  EXPECT_EQ(get(token), Reading(DaemonSessionStatus::Invalid{}));
  serve({{"licence_status", 503}});
  EXPECT_EQ(get(token), Reading(DaemonSessionStatus::OtherStatus{503}));
  EXPECT_EQ(get("wrong"), Reading(DaemonSessionStatus::Unauthorized{"daemon.unauthorized"}));
  daemon.stop();
}

}  // namespace
}  // namespace zelk::desktop::session
