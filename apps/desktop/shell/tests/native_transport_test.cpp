// The native transport: the release preflight against the release host (the cloud stand-in over
// loopback HTTPS), pairing with the supervised zelkd stand-in and the session hand-over under a
// permit, the daemon's replies mapped, the daemon's session status and sign-out, and the small
// operations (browser, host name, clock). Pairing needs this program to be the executable a
// signed desktop release names, so those cases run in a copy of this test program placed in a
// private folder (the release is signed for the copy's digest).
#include "native_transport/transport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cloud_support.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "fixtures/release_fixture.hpp"
#include "support/daemon_rig.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::native_transport {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
namespace json = common::json;
using cloud::testing::CloudStandin;
using daemon::testing::DaemonRig;

constexpr const char* kCopyFlag = "ZELK_NATIVE_PEER_COPY";
// The hardware hash of the stand-in's own device (SHA-256 of "stand-in hardware").
constexpr std::string_view kDaemonHwHash = "d865000cd8b23747d75f189565a8294def47cf94efec56a9b7f2b06ec32f1496";

// Looks for the text anywhere inside a message, so a test can name just the part of a log line it
// cares about.
bool logged(const common::log::Capture& capture, std::string_view text) {
  for (const auto& m : capture.messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}
// Joins the captured messages for the failure output, so a missing log line can be compared with
// what was logged instead.
std::string all_messages(const common::log::Capture& capture) {
  std::string out;
  for (const auto& m : capture.messages()) out += m + "\n";
  return out;
}

// A session store as far as the transport sees it: the daemon's device folder, and the install record
// in memory.
class Session final : public SessionAccess {
 public:
  explicit Session(fs::path device) : device_(std::move(device)) {}
  fs::path daemon_device_folder() const override { return device_; }
  std::expected<void, std::string> clear_never_registered_marker() override { return {}; }
  std::expected<std::optional<InstallRecord>, std::string> read_install_file() override { return record; }
  std::expected<bool, NativeErrorCode> create_install_file(const InstallRecord& r) override {
    // Counted before the check, so an attempt that finds a record already there would show up too.
    // An existing record is left alone and reported as false, which is success without a write.
    ++writes;
    if (record) return false;
    record = r;
    return true;
  }
  std::expected<void, std::string> sign_out_after_cli_logout() override {
    // A test sets this text to make the sign-out fail; left empty, the call succeeds.
    if (cli_failure) return std::unexpected(*cli_failure);
    return {};
  }
  void publish_status() override { ++published; }

  // Open to the tests, which swap the install id to cause a conflict or clear the record to start
  // again.
  std::optional<InstallRecord> record;
  std::optional<std::string> cli_failure;
  int writes = 0;
  int published = 0;

 private:
  fs::path device_;
};

// Serves the three release files of one version from the stand-in's scripts.
void serve_release(const CloudStandin& host, std::string_view version, const fx::DesktopRelease& release,
                   const std::map<std::string, json::Value>& replace = {}) {
  // The version is part of the path, so it has to match the one in the transport's TransportEnv.
  const std::string base = std::string(RELEASE_PATH) + std::string(version) + "/";
  for (auto [name, text] : {std::pair{"release.json", &release.release}, std::pair{"SHA256SUMS.txt", &release.sums},
                            std::pair{"SHA256SUMS.txt.minisig", &release.signature}}) {
    // Sent as base64 so the bytes arrive exactly as they were signed.
    json::Value answer = {{"body_base64", common::base64_encode(common::byte_view(*text))}};
    // A replacement stands for the whole answer, status and body, of the one file it names; the
    // others stay genuine.
    if (auto found = replace.find(name); found != replace.end()) answer = found->second;
    host.script("GET", base + name, {answer});
  }
}

// Counts by path prefix, whatever the file or version. A complete preflight adds three.
std::size_t release_fetches(const CloudStandin& host) {
  std::size_t n = 0;
  for (const auto& r : host.requests()) n += r.path.starts_with(RELEASE_PATH) ? 1 : 0;
  return n;
}

// --- cases in this process ---------------------------------------------------------------------

TEST(NativeTransportCodes, DaemonErrorCodesMapOneToOne) {
  // The last two rows are not mappings of their own: a code the transport does not know, or an
  // empty one, becomes unavailable. A reply without a code does the same below.
  const std::vector<std::pair<const char*, NativeErrorCode>> table = {
      {"auth.native.invalid_request", NativeErrorCode::invalid_request},
      {"auth.native.invalid_proof", NativeErrorCode::invalid_proof},
      {"auth.native.unauthorized", NativeErrorCode::unauthorized},
      {"auth.native.not_found", NativeErrorCode::not_found},
      {"auth.native.denied", NativeErrorCode::denied},
      {"auth.native.cancelled", NativeErrorCode::cancelled},
      {"auth.native.expired", NativeErrorCode::expired},
      {"auth.native.used", NativeErrorCode::used},
      {"auth.native.committed", NativeErrorCode::committed},
      {"auth.native.busy", NativeErrorCode::busy},
      {"auth.native.account_changed", NativeErrorCode::account_changed},
      {"auth.native.idempotency_conflict", NativeErrorCode::idempotency_conflict},
      {"auth.native.slow_down", NativeErrorCode::slow_down},
      {"auth.native.rate_limited", NativeErrorCode::rate_limited},
      {"auth.native.unavailable", NativeErrorCode::unavailable},
      {"auth.native.unsupported", NativeErrorCode::unsupported},
      {"device.key_conflict", NativeErrorCode::key_conflict},
      {"device.kx_conflict", NativeErrorCode::kx_conflict},
      {"device.limit", NativeErrorCode::device_limit},
      {"workspace.suspended", NativeErrorCode::workspace_suspended},
      {"workspace.lapsed", NativeErrorCode::workspace_lapsed},
      {"sync.locked", NativeErrorCode::unavailable},
      {"", NativeErrorCode::unavailable},
  };
  for (const auto& [code, expected] : table) EXPECT_EQ(map_daemon_code(std::string(code)), expected) << code;
  EXPECT_EQ(map_daemon_code(std::nullopt), NativeErrorCode::unavailable);
  // The debug name is spelled differently from the enumerator, and it is the form the pairing log
  // lines use.
  EXPECT_EQ(debug_name(NativeErrorCode::key_conflict), "DeviceKeyConflict");
  EXPECT_EQ(debug_name(NativeErrorCode::workspace_lapsed), "WorkspaceLapsed");
}

TEST(NativeTransportDevice, TheDaemonsDeviceIsHeldToTheWireRules) {
  // 43 characters and one "=" make 44, the base64 length of 32 bytes.
  const std::string key = std::string(43, 'A') + "=";
  json::Value good = {{"device_id", std::string(26, 'A')}, {"sign_pub", key},        {"kx_pub", key},
                      {"hw_hash", std::string(64, 'a')},   {"platform", "linux"},    {"app_version", "0.3.21"}};
  auto decoded = decode_daemon_device(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hw_hash.view(), std::string(64, 'a'));
  // A device that gives no guard must decode with it unset, not with a default that looks real.
  EXPECT_FALSE(decoded->kx_guard.set);
  // The same device as an array, where position replaces the names: device id, signing key,
  // exchange key, hardware hash, platform, version. It also shows that windows is an accepted
  // platform.
  json::Value as_array = json::Value::array(
      {std::string(26, 'A'), key, key, std::string(64, 'a'), "windows", "0.3.21"});
  ASSERT_TRUE(decode_daemon_device(as_array));
  EXPECT_EQ(decode_daemon_device(as_array)->platform, cloud::NativePlatform::windows);

  // 31 bytes in 44 characters: "AAAA…A=" decodes to 32 bytes, "…A==" to 31.
  const std::string short_key = std::string(42, 'A') + "==";
  // Each row spoils one field: lower-case letters in the id, a key without its padding, a key that
  // is a byte short at the right text length, capitals in the hash, a version of 65 characters, an
  // unknown platform, and a number where text belongs.
  const std::vector<std::pair<const char*, json::Value>> broken = {
      {"device_id", std::string(26, 'a')},       {"sign_pub", std::string(43, 'A')},
      {"kx_pub", short_key},                     {"hw_hash", std::string(64, 'A')},
      {"app_version", std::string(65, 'v')},     {"platform", "macos"},
      {"device_id", 7},
  };
  for (const auto& [field, value] : broken) {
    // Starts from the good device each time, so the named field is the only possible reason for
    // the refusal.
    json::Value device = good;
    device[field] = value;
    EXPECT_FALSE(decode_daemon_device(device)) << field << " " << value.dump();
  }
  json::Value missing = good;
  missing.erase("hw_hash");
  EXPECT_FALSE(decode_daemon_device(missing));
}

// Records the targets and reports success without starting anything, so the list shows exactly
// what the transport let through.
class RecordingOpener final : public window::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    targets.push_back(target);
    return {};
  }
  std::vector<std::string> targets;
};

TEST(NativeTransportBrowser, OnlyAPlainWebAddressReachesTheOpenerAsOneArgument) {
  // The test keeps its own shared pointer, because env is moved into the transport and the
  // recorded targets are read afterwards.
  auto opener = std::make_shared<RecordingOpener>();
  TransportEnv env;
  env.opener = opener;
  DesktopTransport transport(std::move(env));
  const std::string verify = "https://zelk.app/activate?code=ABCDE-FGHJK";
  EXPECT_TRUE(transport.open_browser(verify));
  // Covers text a launcher could take as an option, other schemes, an empty string, a space or
  // line break inside the address, and an address without a host.
  for (const char* refused : {"-a /bin/sh", "--help", "file:///etc/passwd", "javascript:alert(1)", "",
                              "https://zelk.app/a b", "https://zelk.app/\n--new-window", "https://"}) {
    EXPECT_FALSE(transport.open_browser(refused)) << refused;
  }
  // One entry after all the calls means that the refused addresses never reached the opener.
  EXPECT_EQ(opener->targets, std::vector<std::string>{verify});
}

TEST(NativeTransportBrowser, TheLaunchersExitStatusDecides) {
  fx::FixtureDir dir("nt-browser");
  const fs::path record = dir / "argv";
  const fs::path launcher = dir / "opener";
  // The launcher writes each of its arguments on a line of its own and exits with the code in
  // OPENER_EXIT, or 0 without it. An address that had been split or altered would leave a
  // different record.
  fx::write_file(launcher, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + "\nexit \"${OPENER_EXIT:-0}\"\n",
                 0755);
  for (auto [exit_code, opened] : {std::pair{"0", true}, std::pair{"1", false}}) {
    ::setenv("OPENER_EXIT", exit_code, 1);
    // Built after OPENER_EXIT is set, since the launcher gets its exit code through the
    // environment it inherits.
    TransportEnv env;
    env.opener = std::make_shared<window::SystemOpener>(std::vector<window::Launcher>{{launcher.string(), {}}});
    DesktopTransport transport(std::move(env));
    // A shell would act on "&" and "$(id)". Finding both unchanged in the record shows that the
    // address went to the launcher as plain text.
    EXPECT_EQ(transport.open_browser("https://zelk.app/x?a=1&b=$(id)"), opened) << exit_code;
    EXPECT_EQ(fx::read_file(record), "https://zelk.app/x?a=1&b=$(id)\n");
  }
  ::unsetenv("OPENER_EXIT");
  TransportEnv env;
  // A launcher that does not exist counts as not opened, the same as one that exits with 1.
  env.opener = std::make_shared<window::SystemOpener>(std::vector<window::Launcher>{{(dir / "none").string(), {}}});
  EXPECT_FALSE(DesktopTransport(std::move(env)).open_browser("https://zelk.app/"));
}

TEST(NativeTransportHost, HostNameFilesInTurn) {
  fx::FixtureDir dir("nt-host");
  fx::write_file(dir / "etc-hostname", "desk-1\n", 0644);
  // The byte 0xE9 followed by a line break is not valid UTF-8.
  fx::write_file(dir / "latin1", std::string("caf\xe9\n"), 0644);
  struct Case {
    std::vector<fs::path> files;
    std::optional<std::string> expected;
  };
  // A missing file passes the turn to the next one. The text comes back as read, line break
  // included, so trimming is left to the caller. The file that is not UTF-8 gives no name, and
  // neither does a list of missing files.
  const std::vector<Case> cases = {
      {{dir / "missing", dir / "etc-hostname"}, "desk-1\n"},
      {{dir / "missing", dir / "also-missing"}, std::nullopt},
      {{dir / "latin1", dir / "missing"}, std::nullopt},
  };
  for (const auto& c : cases) {
    TransportEnv env;
    env.host_name_files = c.files;
    EXPECT_EQ(DesktopTransport(std::move(env)).host_name(), c.expected);
  }
}

TEST(NativeTransportClock, NowIsTheWallClockInMilliseconds) {
  DesktopTransport transport(TransportEnv{});
  // Taken before the call, so the transport's time cannot be earlier unless the system clock is
  // set back in between. The five-second limit below would expose a wrong unit.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = static_cast<long long>(transport.now_ms());
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5000);
}

// The preflight alone, against scripted answers: what fails is reported, nothing is kept.
class Preflight : public ::testing::Test {
 protected:
  std::expected<ReleaseMetadata, PrepareFailure> run(std::string origin = {}) {
    TransportEnv env;
    env.runtime = &runtime_;
    env.version = "0.3.21";
    env.release_origin = origin.empty() ? host_.origin() : origin;
    env.release_ca = host_.ca_file();
    transport_ = std::make_shared<DesktopTransport>(std::move(env));
    return runtime_.block_on(transport_->preflight());
  }
  // The version in this path has to stay equal to env.version in run(), or the transport would ask
  // for files that were never scripted.
  void script(const char* file, json::Value answer) {
    host_.script("GET", std::string(RELEASE_PATH) + "0.3.21/" + file, {answer});
  }
  void script_all_ok() {
    for (const char* f : {"release.json", "SHA256SUMS.txt", "SHA256SUMS.txt.minisig"}) script(f, {{"body", "x"}});
  }

  CloudStandin host_;
  webshell::AsyncRuntime runtime_{2, 4};
  // Declared after the runtime it points to, so it is destroyed first.
  std::shared_ptr<DesktopTransport> transport_;
};

TEST_F(Preflight, StatusSizeRedirectAndReachability) {
  script_all_ok();
  auto ok = run();
  ASSERT_TRUE(ok);
  // The one-byte body comes back as fetched: the preflight does not judge the content, which is
  // left to the pairing.
  EXPECT_EQ(ok->release, (std::vector<std::uint8_t>{'x'}));
  EXPECT_FALSE(transport_->has_release_metadata()) << "unverified data is never kept";

  struct Case {
    const char* name;
    const char* file;
    json::Value answer;
    PrepareFailure expected;
  };
  // The expected values split on whether the host answered. A wrong status, an oversized file or a
  // redirect is an answer that cannot be used, so Unusable; a dropped connection is Offline. The
  // checksum body of 131073 bytes is one over 128 KiB, and the signature of 8193 is one over 8 KiB
  // and sent chunked, so that limit cannot rest on an announced length.
  const std::vector<Case> cases = {
      {"404", "SHA256SUMS.txt", {{"status", 404}, {"body", "not found"}}, PrepareFailure::Unusable},
      {"sums one byte over", "SHA256SUMS.txt", {{"body", std::string(131073, 's')}}, PrepareFailure::Unusable},
      {"signature over, streamed", "SHA256SUMS.txt.minisig", {{"body", std::string(8193, 'g')}, {"chunked", true}},
       PrepareFailure::Unusable},
      {"redirect not followed", "release.json",
       {{"status", 302}, {"headers", json::Value::array({json::Value::array({"location", "/elsewhere"})})}},
       PrepareFailure::Unusable},
      {"connection dropped", "release.json", {{"reset", true}}, PrepareFailure::Offline},
  };
  for (const auto& c : cases) {
    // All three files are scripted again after the reset, and only the named one gets the bad
    // answer, so the failure can be traced to it.
    host_.reset();
    for (const char* f : {"release.json", "SHA256SUMS.txt", "SHA256SUMS.txt.minisig"}) {
      script(f, std::string(f) == c.file ? c.answer : json::Value{{"body", "x"}});
    }
    auto failed = run();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.expected) << c.name;
  }
  // Nothing listens there.
  auto offline = run("https://127.0.0.1:" + std::to_string(daemon::testing::free_port()));
  ASSERT_FALSE(offline);
  // A refused connection ends the same way as one dropped halfway.
  EXPECT_EQ(offline.error(), PrepareFailure::Offline);
}

TEST_F(Preflight, AHangingHostIsOfflineAfterItsThreeSeconds) {
  // Only this file hangs. The other two answer at once, and the preflight still fails as a whole.
  script("release.json", {{"hang", true}});
  script("SHA256SUMS.txt", {{"body", "x"}});
  script("SHA256SUMS.txt.minisig", {{"body", "x"}});
  // The steady clock is used because a change of the system time must not affect the measured
  // wait.
  const auto started = std::chrono::steady_clock::now();
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PrepareFailure::Offline);
  // The lower bound shows that the transport really waited and did not fail at once. It sits 100
  // ms under three seconds to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

// --- cases in the private copy -----------------------------------------------------------------

// Runs the current test again in a copy of this program in a private folder, where it can be the
// executable of a signed release. True when this is the copy (the test body runs here).
bool in_private_copy() {
  // The copy inherits the flag from the process that started it. Without this check it would make
  // a copy of itself in turn, without end.
  if (std::getenv(kCopyFlag)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Gives the test's full name, such as "Paired.PreflightAndBindingFailures", which the copy takes
  // as its filter so that it runs this one test and no other.
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  fx::FixtureDir dir("nt-copy");
  fs::create_directory(dir / "app");
  ::chmod((dir / "app").c_str(), 0755);
  const fs::path copy = dir / "app" / "Zelk";
  // /proc/self/exe leads to the program now running, so the copy has the same tests whatever path
  // the program was started from.
  fs::copy_file("/proc/self/exe", copy);
  ::chmod(copy.c_str(), 0755);
  // The daemon hashes the copy (about 200 MB in a sanitizer build, which is why these cases have
  // a test program of their own) as it pairs with it: several copies at once on a loaded machine
  // could still outlast pairing's three-second windows, so the tests run in copies take turns.
  const fs::path turn = fs::path(ZELK_TEST_BUILD_DIR) / "private-copy-test.lock";
  // O_CLOEXEC keeps the descriptor out of the copy, which would otherwise hold the lock as well.
  // If the file cannot be opened, the test goes on without waiting its turn.
  const int lock = ::open(turn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) {
    // A signal can interrupt the wait, so it is tried again after EINTR. Any other error ends the
    // loop and the run continues without the lock.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ::setenv(kCopyFlag, "1", 1);
  // The flag is set just before this run and cleared right after it, so the next test in this
  // process is not mistaken for one in the copy.
  auto run = fx::run_command({copy.string(), "--gtest_filter=" + name});
  ::unsetenv(kCopyFlag);
  // Closing the descriptor releases the lock, and the next waiting test can start its copy.
  if (lock >= 0) ::close(lock);
  // A failure inside the copy becomes a failure of this test, with the copy's output as the
  // message.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return false;
}

// The supervised stand-in, the release host serving a release signed for this executable, and
// the transport over both.
class Paired : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kCopyFlag)) return;
    host_store_.emplace();
    rig_.emplace("nt-paired");
    // The release is built from the daemon's own manifest and from the resolved path of this
    // executable, so the two sides that pair both match it.
    release_ = fx::build_desktop_release(rig_->folder() / "release",
                                         fx::release_plan_for(rig_->payload().manifest, fs::read_symlink("/proc/self/exe")));
    // The device folder lies inside the daemon's home, which the pairing requires;
    // PreflightAndBindingFailures moves it out to get the refusal.
    session_.emplace(rig_->home() / "device");
    TransportEnv env;
    env.runtime = &rig_->runtime();
    env.supervisor = [s = rig_->shared()] { return s; };
    // Looks the session up at each call instead of keeping an address from now, so a test may
    // replace session_ and the transport works with the new one.
    env.session = [this]() -> SessionAccess* { return &*session_; };
    env.version = std::string(daemon::testing::kVersion);
    env.release_origin = host_store_->origin();
    env.release_ca = host_store_->ca_file();
    transport_ = std::make_shared<DesktopTransport>(std::move(env));
  }

  daemon::DaemonStatus start() {
    auto status = rig_->start();
    EXPECT_EQ(status.state, daemon::DaemonState::Running) << status.serialize();
    return status;
  }
  std::expected<void, PrepareFailure> ensure() { return rig_->runtime().block_on(transport_->ensure_peer()); }
  cloud::NativeTargetDevice this_device(std::string_view platform = "linux",
                                        std::string_view hw_hash = kDaemonHwHash) {
    auto read = json::read_document<cloud::NativeTargetDevice>(
        R"({"device_id":")" + std::string(26, 'A') + R"(","sign_pub":")" + std::string(43, 'A') + R"(=","kx_pub":")" +
        std::string(43, 'A') + R"(=","hw_hash":")" + std::string(hw_hash) + R"(","platform":")" + std::string(platform) +
        R"(","app_version":"0.3.21"})");
    EXPECT_TRUE(read) << read.error().text();
    return std::move(*read);
  }
  // The default body is enough for the cases about permits and replies. The test that follows the
  // session into the daemon passes a full one.
  std::expected<std::vector<std::uint8_t>, NativeErrorCode> hand_over(std::string install_id,
                                                                      const cloud::NativeTargetDevice& device,
                                                                      std::string body = R"({"session":"s"})") {
    return rig_->runtime().block_on(
        transport_->native_handover(std::move(install_id), device, std::vector<std::uint8_t>(body.begin(), body.end())));
  }
  // Reads the id from the daemon's home and not through the transport, so a test compares two
  // separate sources. The daemon has to have been started before.
  std::string runtime_install_id() {
    auto bytes = fx::read_file(rig_->home() / "local" / "runtime.json");
    auto value = json::read_value(bytes);
    return (*value)["install_id"].get<std::string>();
  }

  // The order matters at the end of a test: members go in reverse, so the transport is destroyed
  // before the session and the rig it points into.
  std::optional<CloudStandin> host_store_;
  std::optional<DaemonRig> rig_;
  fx::DesktopRelease release_;
  std::optional<Session> session_;
  std::shared_ptr<DesktopTransport> transport_;
};

TEST_F(Paired, PairsOnceFetchesOnceAndAdoptsTheRuntimesInstallId) {
  if (!in_private_copy()) return;
  start();
  // The daemon is running at this point, which shows that a live daemon is not enough and adoption
  // needs a pairing.
  EXPECT_EQ(transport_->adopt_install_id(*session_), std::unexpected(NativeErrorCode::unavailable))
      << "nothing paired yet";
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(transport_->has_release_metadata());
  EXPECT_TRUE(transport_->daemon_available());
  ASSERT_TRUE(ensure()) << "a second pairing uses the kept release data";
  // Two pairings and three requests: one for each release file, all from the first pairing.
  EXPECT_EQ(release_fetches(*host_store_), 3u);

  ASSERT_TRUE(transport_->adopt_install_id(*session_));
  ASSERT_TRUE(session_->record);
  EXPECT_EQ(session_->record->install_id, runtime_install_id());
  EXPECT_TRUE(common::is_uuid_v4_text(session_->record->authority_epoch));
  ASSERT_TRUE(transport_->adopt_install_id(*session_));
  EXPECT_EQ(session_->writes, 1) << "a matching record is not written again";

  // Changes the stored id behind the transport's back. Adoption has to report the conflict and
  // leave the record as it was, as the line after it checks.
  session_->record->install_id = "0a1b2c3d-0000-4000-8000-000000000000";
  EXPECT_EQ(transport_->adopt_install_id(*session_), std::unexpected(NativeErrorCode::key_conflict));
  EXPECT_EQ(session_->record->install_id, "0a1b2c3d-0000-4000-8000-000000000000");

  // A restarted daemon (a new credential epoch) is not the paired one until the next pairing.
  rig_->stop();
  start();
  // The conflicting id from above is cleared first, so the refusal that follows can only come from
  // the missing pairing.
  session_->record.reset();
  EXPECT_EQ(transport_->adopt_install_id(*session_), std::unexpected(NativeErrorCode::unavailable));
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(transport_->adopt_install_id(*session_));
}

TEST_F(Paired, AnUnverifiableFirstAnswerIsNotKept) {
  if (!in_private_copy()) return;
  start();
  // A portal page in place of the release record: the pairing refuses it, and it is dropped.
  serve_release(*host_store_, daemon::testing::kVersion, release_,
                {{"release.json", json::Value{{"body", "<html>sign in to the network</html>"}}}});
  common::log::Capture capture;
  // The host did answer, so this is Service and not Offline: the page was fetched, and the pairing
  // then turned it down.
  EXPECT_EQ(ensure(), std::unexpected(PrepareFailure::Service));
  EXPECT_TRUE(logged(capture, "native peer connect failed (PermissionDenied)")) << all_messages(capture);
  EXPECT_FALSE(transport_->has_release_metadata());
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  EXPECT_TRUE(ensure());
  // Three requests for the refused attempt and three for the good one. All the files are fetched
  // again, including the two that were genuine the first time.
  EXPECT_EQ(release_fetches(*host_store_), 6u);
}

TEST_F(Paired, PreflightAndBindingFailures) {
  if (!in_private_copy()) return;
  common::log::Capture capture;
  // The daemon is not running.
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  // start() has not been called yet, so the release is ready and only the daemon is missing.
  EXPECT_FALSE(transport_->daemon_available());
  EXPECT_EQ(ensure(), std::unexpected(PrepareFailure::Service));
  EXPECT_TRUE(logged(capture, "native peer preflight: daemon child unavailable (Unavailable)")) << all_messages(capture);
  // The session store reads the daemon's device files from a folder that is not in the daemon's home.
  start();
  // Replaces the session store the transport will see at its next call. The daemon runs, but the
  // device files now belong to another folder, which counts as a key conflict in the log and as
  // Service for the caller.
  session_.emplace(rig_->folder() / "elsewhere" / "device");
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  EXPECT_EQ(ensure(), std::unexpected(PrepareFailure::Service));
  EXPECT_TRUE(logged(capture, "native peer preflight: daemon child unavailable (DeviceKeyConflict)")) << all_messages(capture);
  // The release host is unreachable.
  host_store_->reset();
  host_store_->script("GET", std::string(RELEASE_PATH) + "0.3.21/release.json", {json::Value{{"reset", true}}});
  // The store still points to the wrong folder here, yet the unreachable host is what comes back.
  // The caller sees Offline, which is kept apart from the Service failures above.
  EXPECT_EQ(ensure(), std::unexpected(PrepareFailure::Offline));
  EXPECT_TRUE(logged(capture, "native peer preflight: release metadata unavailable (Offline)")) << all_messages(capture);
}

TEST_F(Paired, HandsTheSessionOverUnderAPermitAndMapsEveryRefusal) {
  if (!in_private_copy()) return;
  start();
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  ASSERT_TRUE(ensure());
  const std::string install_id = runtime_install_id();
  auto device = this_device();
  // The accepted case comes first, so the refusals after it can be put down to the one value each
  // of them changes.
  auto accepted = hand_over(install_id, device);
  ASSERT_TRUE(accepted) << debug_name(accepted.error());
  const std::string reply(accepted->begin(), accepted->end());
  EXPECT_NE(reply.find(R"("accepted":true)"), std::string::npos) << reply;

  // The install id, the platform and the hardware hash are each enough on their own to refuse the
  // hand-over, all with the same code.
  EXPECT_EQ(hand_over("0a1b2c3d-0000-4000-8000-000000000000", device),
            std::unexpected(NativeErrorCode::key_conflict));
  EXPECT_EQ(hand_over(install_id, this_device("windows")), std::unexpected(NativeErrorCode::key_conflict));
  EXPECT_EQ(hand_over(install_id, this_device("linux", std::string(64, '0'))),
            std::unexpected(NativeErrorCode::key_conflict));

  common::log::Capture capture;
  // The result follows the code in the body and not the HTTP status: two rows share 409 and end
  // differently. The last row has a code outside the mapping and becomes unavailable, while the
  // log still names it.
  const std::vector<std::tuple<std::string, int, NativeErrorCode>> replies = {
      {"device.kx_conflict", 409, NativeErrorCode::kx_conflict},
      {"auth.native.busy", 409, NativeErrorCode::busy},
      {"auth.native.unsupported", 404, NativeErrorCode::unsupported},
      {"workspace.lapsed", 402, NativeErrorCode::workspace_lapsed},
      {"device.limit", 403, NativeErrorCode::device_limit},
      {"sync.locked", 423, NativeErrorCode::unavailable},
  };
  for (const auto& [code, status, expected] : replies) {
    rig_->control(R"({"session_reply":{"status":)" + std::to_string(status) + R"(,"body":{"error":")" + code + R"("}}})");
    EXPECT_EQ(hand_over(install_id, device), std::unexpected(expected)) << code;
    EXPECT_TRUE(logged(capture, "daemon answered " + std::to_string(status) + " to the hand-over: code=" + code))
        << all_messages(capture);
  }
  // With an empty body there is no code to read, so the log shows "-" in its place.
  rig_->control(R"({"session_reply":{"status":500,"text":""}})");
  EXPECT_EQ(hand_over(install_id, device), std::unexpected(NativeErrorCode::unavailable));
  EXPECT_TRUE(logged(capture, "daemon answered 500 to the hand-over: code=-")) << all_messages(capture);

  // The daemon goes away between the post and the check after it: the reply is not used.
  rig_->control(R"({"session_exit_after_reply":0})");
  // Kept to the end because the daemon is gone after it.
  EXPECT_EQ(hand_over(install_id, device), std::unexpected(NativeErrorCode::unavailable));
}

// A browser session's hand-over body reaches a daemon that keeps a live session only under the
// permit, and the daemon then holds the session the daemon grant names with this device's keys.
TEST_F(Paired, ABrowserSessionHandedOverUnderAPermitBecomesTheDaemonsSession) {
  if (!in_private_copy()) return;
  start();
  serve_release(*host_store_, daemon::testing::kVersion, release_);
  ASSERT_TRUE(ensure());
  rig_->control(R"({"live_session":true})");
  auto& rt = rig_->runtime();
  // Taken before the hand-over, so the later change to signed in can be credited to it.
  auto before = rt.block_on(transport_->daemon_signed_out());
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->signed_out);
  const auto device = this_device();
  // Both private keys are the same 32 fixed bytes, which is enough here because the test looks
  // only at the form of the public key that comes back.
  const std::string seed = common::base64_encode(common::byte_view(std::string(32, '\x07')));
  // The device id and the hardware hash are taken from the device passed beside the body, so the
  // two descriptions agree.
  const std::string body =
      R"({"native_grant":{"account":{"id":"0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e"},"workspace":{"id":"5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f"}},)"
      R"("device_keys":{"sign_priv":")" + seed + R"(","kx_priv":")" + seed + R"("},"device":{"device_id":")" +
      std::string(device.device_id.view()) + R"(","hw_hash":")" + std::string(device.hw_hash.view()) + R"("}})";
  auto answer = hand_over(runtime_install_id(), device, body);
  ASSERT_TRUE(answer) << debug_name(answer.error());
  auto state = json::read_value(std::string(answer->begin(), answer->end()));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "active");
  // The id is the one in the grant above, so the daemon took its account from the body.
  EXPECT_EQ((*state)["account_id"], "0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e");
  auto after = rt.block_on(transport_->daemon_signed_out());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->signed_out);
  EXPECT_EQ(after->device_id, std::string(device.device_id.view()));
  ASSERT_TRUE(after->sign_pub);
  // 44 characters is the base64 length of a 32-byte key.
  EXPECT_EQ(after->sign_pub->size(), 44u);
}

// A daemon whose pairing answers break a rule is refused, through the real processes: the
// stand-in's bridge breaks its own HelloAck or PermitAck (the `ack_fault` switch). A refused
// HelloAck ends the pairing before the loopback handshake; a refused PermitAck ends the hand-over
// before the session request. A well-behaved daemon started afterwards pairs as before.
TEST_F(Paired, ABrokenPairingAnswerIsRefused) {
  if (!in_private_copy()) return;
  // Each pairing fetches the release again: only a verified one is kept, and none is verified
  // until a pairing succeeds.
  const auto restart_with = [&](const std::string& fault) {
    // The daemon is stopped before the switch is set, so the next one has the fault from its
    // start. An empty fault name sends an empty object, which gives the well-behaved daemon used
    // at the end.
    rig_->stop();
    rig_->control(fault.empty() ? "{}" : R"({"ack_fault":")" + fault + R"("})");
    start();
    serve_release(*host_store_, daemon::testing::kVersion, release_);
  };
  for (const char* fault : {"hello_schema_case", "hello_install_id", "hello_generation", "hello_home",
                            "hello_extra_key", "hello_trailing_text", "hello_oversize"}) {
    restart_with(fault);
    // The request log may hold earlier handshakes, so the count is taken for each fault and has to
    // be the same after the refusal.
    const auto handshakes = rig_->requests_to("/v1/runtime/handshake").size();
    common::log::Capture capture;
    EXPECT_EQ(ensure(), std::unexpected(PrepareFailure::Service)) << fault;
    EXPECT_TRUE(logged(capture, "native peer connect failed (PermissionDenied)")) << fault << "\n" << all_messages(capture);
    EXPECT_EQ(rig_->requests_to("/v1/runtime/handshake").size(), handshakes) << fault;
    EXPECT_FALSE(transport_->has_release_metadata()) << fault;
    // A refused pairing leaves nothing behind to adopt an install id from.
    EXPECT_EQ(transport_->adopt_install_id(*session_), std::unexpected(NativeErrorCode::unavailable)) << fault;
  }
  for (const char* fault : {"permit_uppercase", "permit_version", "permit_variant", "permit_second_key",
                            "permit_oversize"}) {
    restart_with(fault);
    EXPECT_EQ(hand_over(runtime_install_id(), this_device()), std::unexpected(NativeErrorCode::unavailable)) << fault;
    // The daemon saw no session request, so the session body was not sent to it.
    EXPECT_TRUE(rig_->requests_to("/v1/licence/session").empty()) << fault;
  }
  restart_with("");
  ASSERT_TRUE(ensure());
  auto accepted = hand_over(runtime_install_id(), this_device());
  ASSERT_TRUE(accepted) << debug_name(accepted.error());
  // Exactly one request in total, from the last and only accepted hand-over.
  EXPECT_EQ(rig_->requests_to("/v1/licence/session").size(), 1u);
}

TEST_F(Paired, TheDaemonsSignInStatusAndSignOut) {
  if (!in_private_copy()) return;
  auto& rt = rig_->runtime();
  common::log::Capture capture;
  // No daemon runs yet. All three calls fail, and the sign-out does so without its failure
  // message, since there was nothing to sign out.
  EXPECT_FALSE(rt.block_on(transport_->daemon_auth_status()));
  EXPECT_FALSE(rt.block_on(transport_->daemon_signed_out()));
  EXPECT_FALSE(rt.block_on(transport_->sign_out_daemon()));
  EXPECT_FALSE(logged(capture, "daemon sign-out failed"));
  start();

  rig_->control(R"({"licence":{"state":"signed_out","sign_pub":"k","capabilities":["registered_kx_marker"]}})");
  auto status = rt.block_on(transport_->daemon_auth_status());
  ASSERT_TRUE(status);
  // The reply has no logout_seq, and it stays empty instead of becoming 0, so a missing number can
  // be told from a real one.
  EXPECT_FALSE(status->logout_seq);
  EXPECT_EQ(status->sign_pub, "k");
  EXPECT_TRUE(status->registered_kx_marker);
  auto identity = rt.block_on(transport_->daemon_signed_out());
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->signed_out);

  // The state is compared exactly: a capital letter or a trailing space is not "signed_out". Such
  // a reply is still readable, so the call succeeds and says the daemon is not signed out.
  for (const char* state : {"Signed_out", "signed_out ", "signed_in"}) {
    rig_->control(std::string(R"({"licence":{"state":")") + state + R"(","logout_seq":7}})");
    auto other = rt.block_on(transport_->daemon_signed_out());
    ASSERT_TRUE(other) << state;
    EXPECT_FALSE(other->signed_out) << state;
    EXPECT_EQ(rt.block_on(transport_->daemon_auth_status())->logout_seq, 7u);
  }
  rig_->control(R"({"licence":{"capabilities":[]}})");
  EXPECT_FALSE(rt.block_on(transport_->daemon_auth_status())) << "no state: unreadable";
  rig_->control(R"({"licence_status":503})");
  // An error status gives no answer at all, which is different from an answer that says "not
  // signed out".
  EXPECT_FALSE(rt.block_on(transport_->daemon_signed_out()));

  EXPECT_TRUE(rt.block_on(transport_->sign_out_daemon()));
  // Even a 200 is not taken as a finished sign-out; the transport reports failure and logs the
  // status it got.
  rig_->control(R"({"sign_out_status":200})");
  EXPECT_FALSE(rt.block_on(transport_->sign_out_daemon()));
  EXPECT_TRUE(logged(capture, "daemon answered 200 to /v1/licence/sign-out")) << all_messages(capture);

  session_->cli_failure = "offline";
  rt.block_on(transport_->sign_out_after_cli_logout(*session_));
  EXPECT_TRUE(logged(capture, "cannot sign the app out after the command-line logout (offline)")) << all_messages(capture);
  // The status is published although the sign-out failed, and only once.
  EXPECT_EQ(session_->published, 1);
}

}  // namespace
}  // namespace zelk::desktop::native_transport
