// The daemon stand-in running from a signed payload, with the real module loaded in it, and the
// desktop peer stand-in running from a signed desktop release: pairing, permits and the one
// permitted request between two real processes, and the verified client's proofs of the daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/client/runtime_client.hpp"
#include "core/home/protected_home.hpp"
#include "core/proc/snapshot.hpp"
#include "core/records/pairing.hpp"
#include "fixtures/daemon_payload.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "fixtures/release_fixture.hpp"
#include "support/children.hpp"

namespace zelk::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using namespace std::chrono_literals;
using zelk::test::Child;

const fs::path kDesktopPeer = ZELK_DESKTOP_PEER;
const std::atomic<bool> kNoCancel{false};

bool unavailable(const IoError& e) { return e.is(ErrorKind::PermissionDenied, "runtime unavailable"); }

// A program run as the unprivileged user "nobody" through setpriv, its standard output the
// child's report pipe.
Child as_other_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
  return Child::fork([argv](zelk::test::ChildIo& io) {
    ::dup2(io.report, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  });
}

// Waits until the process runs `program` (after the exec of setpriv).
void wait_for_image(pid_t pid, const fs::path& program) {
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (fs::read_symlink(link, ec) == program) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << pid << " never ran " << program;
}

void make_dir(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// A registered home served by the daemon stand-in, and the desktop stand-in installed with a
// release signed for that daemon's payload.
class DaemonPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(dir_ / "data", 0700);
    make_dir(home_, 0700);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    payload_ = fx::build_daemon_payload(dir_ / "payload");
    auto setup = fx::run_command({zelkd().string(), "--runtime-setup", "--lifecycle", "desktop", "--home",
                                  home_.string(), "--quiet"});
    ASSERT_EQ(setup.exit_code, 0) << setup.output;

    make_dir(dir_ / "app", 0755);
    fx::copy_file(kDesktopPeer, desktop_exe_, 0755);
    release_ = fx::build_desktop_release(dir_ / "release", fx::release_plan_for(payload_.manifest, desktop_exe_));
  }

  fs::path zelkd() const { return payload_.root / "zelkd"; }

  // The verified client's connection to the serving daemon.
  std::optional<client::HttpConnection> connect_client() {
    auto peer = client::RuntimePeer::discover(home_.string());
    EXPECT_TRUE(peer) << peer.error().debug();
    if (!peer) return std::nullopt;
    auto connection = client::HttpConnection::connect(std::move(*peer), proc::Deadline::after(3s));
    EXPECT_TRUE(connection) << connection.error().debug();
    if (!connection) return std::nullopt;
    return std::move(*connection);
  }

  // Starts the daemon; gives its generation once it listens.
  std::string serve(const std::string& control = "{}") {
    ::setenv("ZELKD_STANDIN_CONTROL", control.c_str(), 1);
    daemon_.emplace(Child::exec({zelkd().string(), "--home", home_.string(), "--port", "0", "--host", "127.0.0.1"},
                                true));
    auto line = daemon_->read_line();
    auto at = line.find(" generation ");
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? std::string() : line.substr(at + 12);
  }

  Child desktop(const std::string& generation, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{desktop_exe_.string(), "--socket", generation,        "--release",
                                  release_.dir.string(), "--gui",    desktop_exe_.string(), "--home",
                                  home_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::exec(args, true);
  }

  fx::FixtureDir dir_{"daemon-pairing"};
  fs::path home_ = dir_ / "home";
  fs::path desktop_exe_ = dir_ / "app" / "Zelk";
  fx::Payload payload_;
  fx::DesktopRelease release_;
  std::optional<Child> daemon_;
};

TEST_F(DaemonPairingTest, TheDesktopGetsOnePermittedSessionHandOver) {
  auto generation = serve();
  ASSERT_FALSE(generation.empty());
  auto peer = desktop(generation, {"--second-admit"});

  auto ack = pairing::read_hello_ack(peer.read_line().substr(4));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->generation, generation);
  EXPECT_EQ(ack->home, home_.string());
  EXPECT_EQ(ack->device.app_version, payload_.manifest.app_version);
  EXPECT_TRUE(peer.read_line().starts_with("tuple "));
  EXPECT_TRUE(peer.read_line().starts_with("permit "));

  auto body = peer.read_line();
  EXPECT_TRUE(body.starts_with(R"(body {"accepted":true,"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ")")) << body;
  EXPECT_EQ(peer.read_line(), "status 200");
  // The same permit a second time: refused by the bridge inside the daemon.
  EXPECT_TRUE(peer.read_line().starts_with(R"(body {"error":"runtime.permit_refused")"));
  EXPECT_EQ(peer.read_line(), "status 403");
}

// A reply that never comes: raising the cancel flag ends the wait at its next turn, long before
// the deadline.
TEST_F(DaemonPairingTest, CancellingAWaitingRequestEndsIt) {
  serve(R"({"reply_fault":"none"})");
  auto connection = connect_client();
  ASSERT_TRUE(connection);
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto handshake = connection->handshake(cancel);
  raiser.join();
  ASSERT_FALSE(handshake);
  EXPECT_TRUE(handshake.error().error.is(ErrorKind::TimedOut, client::kOperationUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

// The token is read again for every request: a rotated token ends the connection's use.
TEST_F(DaemonPairingTest, ARotatedTokenEndsTheConnectionAndShutdownEndsTheDaemon) {
  serve();
  auto connection = connect_client();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->handshake(kNoCancel));
  auto root = protected_files::ProtectedHome::open_named(home_.string(), protected_files::HomeFolder::Home);
  ASSERT_TRUE(root);
  auto token = root->read_record(protected_files::RecordKind::DaemonToken);
  ASSERT_TRUE(token && *token);
  const std::string original((*token)->view());
  ASSERT_TRUE(root->replace_record(protected_files::RecordKind::DaemonToken,
                                   common::byte_view(std::string(64, 'f') + "\n")));
  EXPECT_TRUE(unavailable(connection->handshake(kNoCancel).error().error));

  // A fresh connection with the daemon's own token again: the daemon takes the shutdown request
  // and ends. (Its answer may be refused: the daemon withdraws its records as it answers, and the
  // client proves them again after reading.)
  ASSERT_TRUE(root->replace_record(protected_files::RecordKind::DaemonToken, common::byte_view(original)));
  auto fresh = connect_client();
  ASSERT_TRUE(fresh);
  auto stopped = fresh->request("POST", client::kShutdownPath, common::byte_view(std::string("{}")), std::nullopt,
                                kNoCancel);
  if (stopped) {
    EXPECT_EQ(std::string(stopped->begin(), stopped->end()), R"({"stopping":0})");
  } else {
    EXPECT_FALSE(stopped.error().http) << "a 202 is the expected answer of the shutdown route";
  }
  daemon_->wait_exited();
}

// Records that are not exactly what a running daemon writes are refused at discovery.
TEST_F(DaemonPairingTest, DiscoveryRefusesRecordsOutOfForm) {
  serve();
  EXPECT_FALSE(client::RuntimePeer::discover(home_.string() + "/")) << "the home text differs";
  auto local = protected_files::ProtectedHome::open_named(home_.string(), protected_files::HomeFolder::Local);
  ASSERT_TRUE(local);
  auto bytes = local->read_record(protected_files::RecordKind::RuntimeInstance);
  ASSERT_TRUE(bytes && *bytes);
  const auto real = *read_record<RuntimeInstance>((*bytes)->view());
  auto with = [&](auto change) {
    RuntimeInstance instance = real;
    change(instance);
    return instance;
  };
  std::string upper = real.generation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& instance : {
           with([](RuntimeInstance& i) { i.started_at = i.started_at.substr(0, i.started_at.size() - 1) + "+00:00"; }),
           with([&](RuntimeInstance& i) { i.generation = upper; }),
           with([](RuntimeInstance& i) { i.pid = 0; }),
           with([](RuntimeInstance& i) { i.schema = "zelk-runtime-instance/v2"; }),
           with([](RuntimeInstance& i) { i.install_id = "0b1c2d3e-4f50-4a61-8b72-839405a6b7c8"; }),
           with([](RuntimeInstance& i) { i.daemon_sha256 = std::string(64, '0'); }),
           with([](RuntimeInstance& i) { i.endpoint.host = "localhost"; }),
       }) {
    SCOPED_TRACE(write_record(instance));
    ASSERT_TRUE(local->replace_record(protected_files::RecordKind::RuntimeInstance,
                                      common::byte_view(write_record(instance))));
    EXPECT_FALSE(client::RuntimePeer::discover(home_.string()));
  }
}

// A handler that throws inside runtimeWithRequest: its own exception reaches the daemon, not a
// refusal of the module.
TEST_F(DaemonPairingTest, AThrowingHandlerKeepsItsOwnException) {
  auto generation = serve(R"({"session_handler_throws":"the handler gave up"})");
  auto peer = desktop(generation);
  ASSERT_TRUE(peer.read_line().starts_with("ack "));
  ASSERT_TRUE(peer.read_line().starts_with("tuple "));
  ASSERT_TRUE(peer.read_line().starts_with("permit "));
  EXPECT_EQ(peer.read_line(), R"(body {"error":"runtime.permit_refused","message":"the handler gave up"})");
  EXPECT_EQ(peer.read_line(), "status 403");
}

TEST_F(DaemonPairingTest, TheClientAttestsTheDaemonAndChecksItsHandshake) {
  auto generation = serve();
  auto peer = client::RuntimePeer::discover(home_.string());
  ASSERT_TRUE(peer) << peer.error().debug();
  EXPECT_EQ(peer->instance().generation, generation);
  auto connection = client::HttpConnection::connect(std::move(*peer), proc::Deadline::after(3s));
  ASSERT_TRUE(connection) << connection.error().debug();
  auto handshake = connection->handshake(kNoCancel);
  ASSERT_TRUE(handshake) << handshake.error().error.debug();
  EXPECT_EQ(handshake->generation, generation);
  // The kept-alive connection serves more requests; an unknown route is an HttpFailure.
  auto missing = connection->request("GET", "/v1/nothing-here", {}, std::nullopt, kNoCancel);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().http);
  EXPECT_EQ(missing.error().http->status, 404);
  EXPECT_EQ(missing.error().error.text(), "native HTTP status 404");
  // Requests refused before anything is sent.
  for (auto [method, path] : {std::pair{"PUT", "/v1/health"}, {"GET", "/v1/he alth"}, {"GET", "/v2/health"}}) {
    EXPECT_TRUE(unavailable(connection->request(method, path, {}, std::nullopt, kNoCancel).error().error));
  }
  EXPECT_TRUE(unavailable(connection->request("GET", "/v1/health", {}, "0B1C2D3E-4F50-4A61-8B72-839405A6B7C8",
                                              kNoCancel).error().error));
  std::vector<std::uint8_t> big(client::kMaxRequestBody + 1, ' ');
  EXPECT_TRUE(unavailable(connection->request("POST", "/v1/health", big, std::nullopt, kNoCancel).error().error));
}

TEST_F(DaemonPairingTest, EveryBrokenReplyRuleIsRefused) {
  for (const char* fault : {"duplicate_header", "location", "transfer_encoding", "long_head", "trailing_bytes",
                            "wrong_status", "slow"}) {
    SCOPED_TRACE(fault);
    serve(std::string(R"({"reply_fault":")") + fault + "\"}");
    auto connection = connect_client();
    ASSERT_TRUE(connection);
    auto handshake = connection->handshake(kNoCancel);
    ASSERT_FALSE(handshake);
    if (std::string_view(fault) == "wrong_status") {
      ASSERT_TRUE(handshake.error().http);
      EXPECT_EQ(handshake.error().http->status, 201);
    } else if (std::string_view(fault) == "slow") {
      // The whole exchange has 3 s; the daemon answers after 4.
      EXPECT_TRUE(handshake.error().error.is(ErrorKind::TimedOut, client::kOperationUnavailable));
    } else {
      EXPECT_TRUE(unavailable(handshake.error().error)) << handshake.error().error.debug();
    }
    daemon_.reset();
  }
}

TEST_F(DaemonPairingTest, EachHelloFaultAndImpostorIsRefusedAndPairingGoesOn) {
  auto generation = serve();
  ASSERT_FALSE(generation.empty());
  make_dir(dir_ / "copy", 0755);
  // A folder the other user can reach, for a desktop program run under that user.
  struct Scratch {
    fs::path path;
    ~Scratch() { fs::remove_all(path); }
  };
  char name[] = "/tmp/zelk-impostor-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const Scratch scratch{name};
  const fs::path& foreign = scratch.path;
  ::chmod(foreign.c_str(), 0755);
  fx::copy_file(desktop_exe_, foreign / "Zelk", 0755);

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"an oversized Hello frame", {"--oversized"}},
      {"a schema in another letter case", {"--schema", "ZELK-GUI-PEER/V1"}},
      {"a copy of the program at another inode", {"--as-copy", (dir_ / "copy").string()}},
      {"the daemon's view of the endpoints", {"--unmirrored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = desktop(generation, c.args);
    std::string line = peer.read_line();
    while (line.starts_with("ack ") || line.starts_with("tuple ")) line = peer.read_line();
    EXPECT_TRUE(line.starts_with("closed ")) << line;
  }
  {
    SCOPED_TRACE("a desktop program of another user");
    auto peer = as_other_user({(foreign / "Zelk").string(), "--socket", generation, "--release",
                               release_.dir.string(), "--gui", (foreign / "Zelk").string(), "--home", home_.string()});
    EXPECT_TRUE(peer.read_line().starts_with("closed "));
  }
  {
    SCOPED_TRACE("a ninth connection");
    auto holder = desktop(generation, {"--connections", "9"});
    EXPECT_EQ(holder.read_line(), "held 8 closed 1");
    holder.send("done");
  }

  auto good = desktop(generation);
  EXPECT_TRUE(good.read_line().starts_with("ack "));
  EXPECT_TRUE(good.read_line().starts_with("tuple "));
  EXPECT_TRUE(good.read_line().starts_with("permit "));
  EXPECT_TRUE(good.read_line().starts_with(R"(body {"accepted":true)"));
}

TEST_F(DaemonPairingTest, AMissingHelloIsCutOffAfterThreeSeconds) {
  auto generation = serve();
  auto peer = desktop(generation, {"--no-hello"});
  EXPECT_TRUE(peer.read_line().starts_with("closed "));
}

TEST_F(DaemonPairingTest, AHelloBeforeTheDeviceIsSetIsRefused) {
  auto generation = serve(R"({"device":false})");
  auto peer = desktop(generation);
  EXPECT_EQ(peer.read_line(), "closed UnexpectedEof");
}

// The running-instance record rewritten to name another process or another listener: discovery
// proves the process behind the record and refuses each impostor.
TEST_F(DaemonPairingTest, TheClientRefusesAnImpostorBehindTheRecord) {
  serve();
  auto local = protected_files::ProtectedHome::open_named(home_.string(), protected_files::HomeFolder::Local);
  ASSERT_TRUE(local);
  auto bytes = local->read_record(protected_files::RecordKind::RuntimeInstance);
  ASSERT_TRUE(bytes && *bytes);
  auto real = read_record<RuntimeInstance>((*bytes)->view());
  ASSERT_TRUE(real);
  auto rewrite = [&](const RuntimeInstance& instance) {
    ASSERT_TRUE(local->replace_record(protected_files::RecordKind::RuntimeInstance,
                                      common::byte_view(write_record(instance))));
  };
  auto start_of = [](pid_t pid) {
    auto stat = fx::read_file("/proc/" + std::to_string(pid) + "/stat");
    return ProcessStart{LinuxStart{*proc::own_boot_id(), *proc::parse_proc_stat(stat, pid)}};
  };

  // A process running another program, and a process of another user.
  auto other_file = Child::exec({std::string(ZELK_PAYLOAD_PROBE), "wait"});
  auto other_user = as_other_user({"/bin/sleep", "30"});
  wait_for_image(other_user.pid(), fs::canonical("/bin/sleep"));
  for (pid_t pid : {other_file.pid(), other_user.pid()}) {
    SCOPED_TRACE(pid);
    RuntimeInstance impostor = *real;
    impostor.pid = static_cast<std::uint32_t>(pid);
    impostor.process_start = start_of(pid);
    rewrite(impostor);
    auto peer = client::RuntimePeer::discover(home_.string());
    ASSERT_FALSE(peer);
    EXPECT_TRUE(unavailable(peer.error()) || peer.error().is(ErrorKind::PermissionDenied,
                                                             "installed runtime payload unavailable"))
        << peer.error().debug();
  }

  // The real daemon, but a listener it does not own.
  auto listener = zelk::test::listen_on(proc::SocketAddress::loopback_v4(0));
  RuntimeInstance elsewhere = *real;
  elsewhere.endpoint.port = zelk::test::local_address(listener.get()).port;
  rewrite(elsewhere);
  auto peer = client::RuntimePeer::discover(home_.string());
  ASSERT_FALSE(peer);
  EXPECT_TRUE(unavailable(peer.error()));

  // And the record as the daemon wrote it is believed again.
  rewrite(*real);
  EXPECT_TRUE(client::RuntimePeer::discover(home_.string()));
}

// A peer whose records change after discovery is closed for good.
TEST_F(DaemonPairingTest, ADaemonThatGoesAwayClosesThePeer) {
  serve();
  auto connection = connect_client();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->handshake(kNoCancel));
  daemon_->kill_now();
  daemon_->wait_exited();
  EXPECT_TRUE(unavailable(connection->assert_current().error()));
  EXPECT_TRUE(unavailable(connection->handshake(kNoCancel).error().error));
}

}  // namespace
}  // namespace zelk::bridge
