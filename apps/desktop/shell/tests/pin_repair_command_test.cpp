// The device pin repair end to end: the command body over the real supervisor running the zelkd
// stand-in (whose data folder holds the daemon's identity.json and keys.json), the session store
// against the cloud stand-in for the refresh that proves a kept session and for the sign-out, and
// the sign-in's steps recorded. Also the pin status over the same files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/device_commands.hpp"
#include "fixtures/special_files.hpp"
#include "handover_rig.hpp"
#include "session/install_record.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
namespace json = common::json;
namespace log = common::log;
using handover::testing::HandoverRig;

constexpr std::string_view kNativeRefresh = "/v1/auth/native/refresh";

// Two folders are in play: the session store's, which holds identity.bin, and the daemon's, which
// holds identity.json and keys.json. A test damages one side, runs the whole command, then reads
// the effects back from the files, the recorded requests, the log and the hook calls. The hooks
// capture this, so a rig has to stay where it was built; its mutex member already rules out
// copying and moving.
class RepairRig {
 public:
  explicit RepairRig(std::string_view name, std::string_view daemon_switches = R"({"live_session": true})")
      : rig_(name, false) {
    rig_.daemon().control(std::string(daemon_switches));
    rig_.start();
    rig_.open();
    fs::create_directories(daemon_dir());
    ::chmod(daemon_dir().c_str(), 0700);
    // This has to come before the first device_id() call: the establishment offers its pin to the
    // daemon's folder then, and a folder named later would miss the offer.
    rig_.sessions().set_daemon_device_dir(daemon_dir());
    // The hooks note their names in call order and do nothing else, so no real sign-in begins and
    // a test can compare the whole sequence.
    hooks_.cancel = [this] { note("cancel"); };
    hooks_.reset_if_idle = [this] { note("reset_if_idle"); };
    // An awaitable starts when it is awaited, so "begin" enters the list when the repair awaits
    // this hook, not when it merely calls it. The coroutine reads this through the closure, which
    // therefore has to outlive it.
    hooks_.begin = [this]() -> boost::asio::awaitable<void> {
      note("begin");
      co_return;
    };
  }

  // The identity the establishment makes (it offers its pin to the daemon's folder), and the
  // daemon's keys.json holding the same keys, as a daemon that adopted them keeps it.
  std::string establish() {
    auto identity = rig_.sessions().device_id();
    if (!identity) throw std::runtime_error(identity.error());
    // The same keys on the daemon's side are what lets the daemon's pin count as evidence; with
    // other keys, or no keys.json, it is passed over.
    auto text = device::encode_keys_file((*identity)->keys.to_file());
    test_support::write_file(daemon_dir() / "keys.json", text.view());
    ::chmod((daemon_dir() / "keys.json").c_str(), 0600);
    return (*identity)->device_id;
  }
  // The identity has to exist before a session can be registered with its keys, hence establish()
  // first. A short lifetime, such as 10 seconds, makes the repair refresh the session at the
  // cloud.
  void sign_in(std::int64_t expires_in_s) {
    establish();
    rig_.cloud().sign_in(rig_.sessions(), expires_in_s);
  }

  // The context is rebuilt for each repair and kept in a member, so it lives on while the
  // coroutine that was given it runs. A second call on the same rig acts as a retry over the same
  // files.
  std::expected<std::string, commands::CommandError> repair() {
    ctx_ = rig_.context();
    return rig_.run(repair_device_pin(ctx_, hooks_));
  }
  PinStatus status() { return rig_.run(device_pin_status(rig_.shared_sessions(), rig_.cloud().runtime())); }

  fs::path store() { return rig_.sessions().store().folder; }
  fs::path daemon_dir() { return rig_.daemon().home() / "device"; }
  // put() makes a valid store file around the payload, so what is broken is the pin JSON inside
  // it. The default text stops in the middle of a key and holds no id to salvage.
  void damage_app_pin(std::string_view payload = "{\"v\":2,\"dev") {
    session::testing::put(store(), "identity.bin", payload);
  }
  void damage_daemon_pin() { test_support::write_file(daemon_dir() / "identity.json", "{\"v\": 2, \"device_id\": "); }
  // Directory order is unspecified, so callers use the count, or the first name where a single
  // copy is expected.
  std::vector<std::string> copies(const fs::path& folder) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("identity.damaged-")) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> signin_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  HandoverRig& rig() { return rig_; }
  session::SessionManager& sessions() { return rig_.sessions(); }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  HandoverRig rig_;
  handover::Context ctx_;
  RepairSignin hooks_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The text "device pin repair" is also the start of "device pin repaired", so progress lines and
// the closing line are both kept. The target must match exactly, which separates the session
// store's lines from the command's.
std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.target == target && e.message.find("device pin repair") != std::string::npos) out.push_back(e.message);
  return out;
}

TEST(PinRepairCommand, NothingDamagedTouchesNothing) {
  RepairRig r("pin-repair-nothing");
  r.establish();
  const auto before = test_support::read_file(r.store() / "identity.bin");
  auto result = r.repair();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "nothing");
  EXPECT_EQ(test_support::read_file(r.store() / "identity.bin"), before);
  EXPECT_TRUE(r.rig().daemon_requests("POST", "/v1/daemon/shutdown").empty());
  // The cancel hook runs even when there turns out to be nothing to repair; the other two follow a
  // repair that ends signed out.
  EXPECT_EQ(r.signin_calls(), std::vector<std::string>{"cancel"});
  const PinStatus s = r.status();
  EXPECT_EQ(s.serialize(), R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":false,"just_repaired":false})");
}

// A browser session registered with these keys proves the id; the refresh at the cloud stand-in
// confirms it, so the session stays and goes to the daemon.
TEST(PinRepairCommand, AProvenIdKeepsTheSession) {
  RepairRig r("pin-repair-kept");
  r.sign_in(10);  // expiring: the proving round refreshes at the cloud
  const std::string id = r.sessions().device_id().value()->device_id;
  r.damage_app_pin();
  // Counted before the repair, because the check below asks for growth and not for a fixed number
  // of requests.
  const auto refreshes = r.rig().cloud_requests(kNativeRefresh).size();
  EXPECT_EQ(r.status().serialize(), R"({"state":"damaged","app":"damaged","daemon":"ok","signout_owed":false,"just_repaired":false})");

  log::Capture capture;
  auto result = r.repair();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "kept");
  // std::get throws unless load_pin finds a valid pin, so this checks both that the file can be
  // read again and that it names the old id.
  EXPECT_EQ(std::get<device::DevicePin>(device::load_pin(r.store())).device_id, id);
  EXPECT_EQ(r.copies(r.store()).size(), 1u);
  EXPECT_GT(r.rig().cloud_requests(kNativeRefresh).size(), refreshes);
  EXPECT_FALSE(r.rig().daemon_requests("GET", "/v1/licence").empty());
  EXPECT_TRUE(r.sessions().is_loaded());
  EXPECT_FALSE(r.sessions().sign_out_pending());
  // The marker belongs to a repair that signs out; a valid one in the store is what turns
  // just_repaired to true in the status.
  EXPECT_FALSE(fs::exists(r.store() / "pin-repaired.bin"));
  EXPECT_EQ(r.signin_calls(), std::vector<std::string>{"cancel"});
  // The copy's name is not known in advance, so it is read back from the folder; index 0 relies on
  // the single copy checked above.
  EXPECT_EQ(lines_of(capture, "zelk_desktop_lib::session"),
            (std::vector<std::string>{"device pin repair: kept a copy of the damaged device id as " + r.copies(r.store())[0],
                                      "device pin repair: saved device id " + id + " (from proof)"}));
  EXPECT_EQ(lines_of(capture, "zelk_desktop_lib"), std::vector<std::string>{"device pin repaired: session kept (proven id)"});
  EXPECT_EQ(r.status().serialize(), R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":false,"just_repaired":false})");
}

TEST(PinRepairCommand, AProofTheRefreshDoesNotConfirmSignsOut) {
  RepairRig r("pin-repair-unconfirmed");
  r.sign_in(10);
  r.damage_app_pin();
  // The registration still proves the id, but the scripted reset keeps the refresh from confirming
  // it. Without this line the same set-up ends in "kept", so proof alone is not enough to keep the
  // session.
  r.rig().cloud().cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}});
  log::Capture capture;
  auto result = r.repair();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "signed_out");
  EXPECT_FALSE(r.sessions().is_loaded());
  EXPECT_EQ(r.signin_calls(), (std::vector<std::string>{"cancel", "reset_if_idle", "begin"}));
  auto marker = common::secret_store::read(r.store(), session::kPinRepairedFile, session::kMarkerMaxBytes);
  ASSERT_TRUE(std::holds_alternative<common::secret_store::Payload>(marker));
  // Twenty bytes is the length of a UTC time written like 2026-01-02T03:04:05Z. The time differs
  // from run to run, so the length is checked and not the text.
  EXPECT_EQ(std::get<common::secret_store::Payload>(marker).bytes.size(), 20u);
  EXPECT_EQ(lines_of(capture, "zelk_desktop_lib"), std::vector<std::string>{"device pin repaired: signed out, sign-in required"});
  EXPECT_EQ(r.status().serialize(), R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":false,"just_repaired":true})");
}

// The daemon's copy is replaced while the supervisor has the daemon down, even one that ignores
// its shutdown request, and the daemon runs again afterwards.
TEST(PinRepairCommand, TheDaemonsPinIsReplacedWhileTheDaemonIsStopped) {
  RepairRig r("pin-repair-daemon", R"({"live_session": true, "shutdown": "ignore"})");
  r.establish();
  const device::DevicePin app = std::get<device::DevicePin>(device::load_pin(r.store()));
  r.damage_daemon_pin();
  EXPECT_EQ(r.status().serialize(), R"({"state":"damaged","app":"ok","daemon":"damaged","signout_owed":false,"just_repaired":false})");
  const auto launches = r.rig().daemon().launches().size();
  log::Capture capture;
  auto result = r.repair();
  ASSERT_TRUE(result) << result.error().message;
  // The app's pin was kept without proof: the repair ends signed out (nobody was signed in).
  EXPECT_EQ(*result, "signed_out");
  auto daemon_pin = device::read_daemon_pin(r.daemon_dir());
  ASSERT_TRUE(std::holds_alternative<device::DevicePin>(daemon_pin));
  EXPECT_EQ(std::get<device::DevicePin>(daemon_pin).device_id, app.device_id);
  EXPECT_EQ(std::get<device::DevicePin>(daemon_pin).hw_hash, app.hw_hash);
  EXPECT_EQ(r.copies(r.daemon_dir()).size(), 1u);
  EXPECT_EQ(std::get<device::DevicePin>(device::load_pin(r.store())), app);
  EXPECT_EQ(r.rig().daemon_requests("POST", "/v1/daemon/shutdown").size(), 1u);
  EXPECT_GT(r.rig().daemon().launches().size(), launches);
  EXPECT_EQ(r.rig().daemon().supervisor().health().state, daemon::DaemonState::Running);
  EXPECT_TRUE(lines_of(capture, "zelk_desktop_lib").back() == "device pin repaired: signed out, sign-in required");
  EXPECT_EQ(r.status().state, "ok");
}

TEST(PinRepairCommand, ADaemonThisProgramDidNotStartIsLeftAlone) {
  RepairRig r("pin-repair-foreign");
  r.establish();
  r.rig().stop();
  // Another instance of the program runs the daemon; this one only sees it answer.
  auto other = r.rig().daemon().restarted_program();
  const auto running = r.rig().daemon().start(other);
  ASSERT_EQ(running.state, daemon::DaemonState::Running);
  // The rig's own supervisor is given the status of a daemon that the other one started. It
  // answers daemon.untrusted, which is the condition under which the repair must not stop the
  // daemon.
  const auto seen = r.rig().daemon().supervisor().record_status(running);
  ASSERT_EQ(seen.code, std::optional<std::string>("daemon.untrusted"));
  r.damage_daemon_pin();
  const auto before = test_support::read_file(r.daemon_dir() / "identity.json");
  // Counted after the rig's own stop(), so a shutdown request sent there is not taken for one from
  // the repair.
  const auto shutdowns = r.rig().daemon_requests("POST", "/v1/daemon/shutdown").size();
  auto result = r.repair();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "device.pin_daemon");
  EXPECT_EQ(result.error().message, "the background service was not started by this app; stop it first");
  EXPECT_EQ(test_support::read_file(r.daemon_dir() / "identity.json"), before);
  EXPECT_TRUE(r.copies(r.daemon_dir()).empty());
  EXPECT_EQ(r.rig().daemon_requests("POST", "/v1/daemon/shutdown").size(), shutdowns);

  // With a sign-out owed from an earlier repair, the daemon step's failure does not stop it.
  r.sessions().set_pin_repair_signout_owed(true);
  log::Capture capture;
  auto resumed = r.repair();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, "signed_out");
  EXPECT_FALSE(r.sessions().pin_repair_signout_owed());
  EXPECT_EQ(lines_of(capture, "zelk_desktop_lib"),
            (std::vector<std::string>{
                "device pin repair: the daemon's device id is not fixed (the background service was not started by this "
                "app; stop it first)",
                "device pin repair: resuming the sign-out despite the daemon step",
                "device pin repaired: signed out, sign-in required"}));
  // The result "signed_out" speaks of the session alone: the daemon's pin is still the damaged
  // one.
  EXPECT_EQ(test_support::read_file(r.daemon_dir() / "identity.json"), before);
  r.rig().daemon().stop(other);
}

// The sign-out fails while the cloud cannot be reached: owed, and the next repair finishes it
// although both pins are fine by then.
TEST(PinRepairCommand, AnOwedSignOutIsResumedByTheNextRepair) {
  RepairRig r("pin-repair-owed");
  r.sign_in(10);
  r.damage_app_pin();
  r.rig().cloud().cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}});
  // Up to three sign-out attempts within the first repair fail this way; with a single reset
  // queued, a retry could succeed and nothing would be owed.
  r.rig().cloud().cloud().script("POST", "/v1/auth/native/logout",
                                 {json::Value{{"reset", true}}, json::Value{{"reset", true}}, json::Value{{"reset", true}}});
  log::Capture capture;
  auto first = r.repair();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "device.pin_signout_offline");
  EXPECT_EQ(first.error().message, "the account could not be signed out; try again when online");
  EXPECT_TRUE(r.sessions().pin_repair_signout_owed());
  // The failed call still changed things: the pins are repaired and the marker is written, and the
  // sign-out is the one step left.
  EXPECT_EQ(r.status().serialize(), R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":true,"just_repaired":true})");
  const auto warned = lines_of(capture, "zelk_desktop_lib");
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned.back().starts_with("device pin repair: cannot sign out yet (")) << warned.back();

  // With the scripted failures gone the cloud answers again. Both pins are valid now, so the owed
  // flag alone makes the second repair go on to the sign-out instead of answering "nothing".
  r.rig().cloud().cloud().reset();
  auto second = r.repair();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "signed_out");
  EXPECT_FALSE(r.sessions().pin_repair_signout_owed());
  EXPECT_FALSE(r.sessions().is_loaded());
}

TEST(PinStatus, EachPairOfPinsAndAFailedTask) {
  session::testing::StoreFixture fixture;
  auto sessions = fixture.open();
  webshell::AsyncRuntime runtime(1, 1);
  // Runs the status coroutine on the runtime and blocks for its reply. The promise is a local
  // captured by reference, so the wait must stay inside this lambda. The handler drops the
  // exception pointer; if the coroutine itself threw, a default PinStatus would arrive here.
  auto status = [&](PinStatusReader read = read_pin_status) {
    std::promise<PinStatus> done;
    auto future = done.get_future();
    boost::asio::co_spawn(runtime.io_context(), device_pin_status(sessions, runtime, std::move(read)),
                          [&done](std::exception_ptr, PinStatus s) { done.set_value(std::move(s)); });
    return future.get().serialize();
  };
  const fs::path f = fixture.folder();
  auto pin_text = device::encode_pin(device::test_device::pin(1));
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    const char* reply;
  };
  // The cases share one folder and run in order, each starting from the files the one before left,
  // so they cannot be reordered freely. Both pins live in this folder under different names:
  // identity.bin for the app, identity.json for the daemon.
  const Case cases[] = {
      {"neither file", [] {}, R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":false,"just_repaired":false})"},
      {"no app pin, a damaged daemon pin", [&] { test_support::write_file(f / "identity.json", "{"); },
       R"({"state":"damaged","app":"damaged","daemon":"damaged","signout_owed":false,"just_repaired":false})"},
      {"a damaged app pin, an unreadable daemon pin",
       [&] {
         fs::remove(f / "identity.json");
         // A directory under the file's name cannot be read as a file, which gives io_error and
         // not damaged. In the combined state io_error outranks the app's damaged pin.
         fs::create_directory(f / "identity.json");
         session::testing::put(f, "identity.bin", "x");
       },
       R"({"state":"io_error","app":"damaged","daemon":"io_error","signout_owed":false,"just_repaired":false})"},
      {"both valid, a marker that is no store file",
       [&] {
         fs::remove(f / "identity.json");
         test_support::write_file(f / "identity.json", pin_text);
         session::testing::put(f, "identity.bin", pin_text);
         // Written raw, without the store's wrapping, the time does not count as a marker; the
         // next case stores the same text through put() and it does.
         test_support::write_file(f / "pin-repaired.bin", "2026-01-02T03:04:05Z");
       },
       R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":false,"just_repaired":false})"},
      {"the marker, and a sign-out owed",
       [&] {
         session::testing::put(f, "pin-repaired.bin", "2026-01-02T03:04:05Z");
         sessions->set_pin_repair_signout_owed(true);
       },
       R"({"state":"ok","app":"ok","daemon":"ok","signout_owed":true,"just_repaired":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.lay_out();
    EXPECT_EQ(status(), c.reply);
  }
  // The marker and the owed flag from the last case are still in place, yet both are reported
  // false: a reader that throws gives one fixed reply with io_error for the pins.
  EXPECT_EQ(status([](const session::SessionManager&) -> PinStatus { throw std::runtime_error("task died"); }),
            R"({"state":"io_error","app":"io_error","daemon":"io_error","signout_owed":false,"just_repaired":false})");
  runtime.shutdown();
}

// A FIFO, a socket or a link in place of either pin: the status answers at once and calls that
// pin unreadable (a link points at a valid pin, so following it would show as "ok").
TEST(PinStatus, AnythingButARegularFileAtEitherPinIsUnreadableAtOnce) {
  session::testing::StoreFixture fixture;
  auto sessions = fixture.open();
  webshell::AsyncRuntime runtime(1, 1);
  auto status = [&] {
    std::promise<PinStatus> done;
    auto future = done.get_future();
    boost::asio::co_spawn(runtime.io_context(), device_pin_status(sessions, runtime, read_pin_status),
                          [&done](std::exception_ptr, PinStatus s) { done.set_value(std::move(s)); });
    return future.get().serialize();
  };
  const fs::path f = fixture.folder();
  const auto pin_text = device::encode_pin(device::test_device::pin(1));
  const fs::path elsewhere = f / "elsewhere";
  test_support::write_file(elsewhere / "identity.json", pin_text);
  session::testing::put(elsewhere, "identity.bin", pin_text);
  struct Case {
    const char* file;
    const char* own;    // the other pin is valid
    const char* reply;  // a part of the reply
  };
  const Case cases[] = {{"identity.json", "identity.bin", R"("state":"io_error","app":"ok","daemon":"io_error")"},
                        {"identity.bin", "identity.json", R"("state":"io_error","app":"io_error","daemon":"ok")"}};
  for (const auto& c : cases) {
    for (const auto kind : fx::kPlantedKinds) {
      SCOPED_TRACE(std::string(c.file) + " as " + std::string(fx::planted_name(kind)));
      // The valid pin is laid out afresh in each round, over the copy left by the round before.
      fs::copy_file(elsewhere / c.own, f / c.own, fs::copy_options::overwrite_existing);
      fx::plant(f / c.file, kind, elsewhere / c.file);
      // Opening a FIFO for reading normally blocks until a writer appears, so the wait is bounded
      // here and a hanging status becomes a failed check.
      auto reply = fx::answers_promptly(status, f / c.file);
      ASSERT_TRUE(reply) << "no answer";
      EXPECT_NE(reply->find(c.reply), std::string::npos) << *reply;
      fs::remove(f / c.file);
    }
    // The second case plants its file under the name that was the valid pin in the first, so that
    // name has to be free again.
    fs::remove(f / c.own);
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace zelk::desktop::app
