#include "core/pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/control/channel.hpp"
#include "core/desktop_release/signed_release.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/manifest/signed_manifest.hpp"
#include "core/proc/snapshot.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"
#include "fixtures/release_fixture.hpp"
#include "support/children.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::pairing {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using common::byte_view;
using namespace std::chrono_literals;
using zelk::test::Child;

const fs::path kDesktopPeer = ZELK_DESKTOP_PEER;

bool unavailable(const IoError& e) { return e.is(ErrorKind::PermissionDenied, control::kRuntimeUnavailable); }

// Threads of this process with this name (of which the kernel keeps 15 bytes).
// Threads of this process carrying any of the names, from one pass over the task list: a thread
// renames itself after it starts, so two passes (one per name) can miss it between them.
// The threads of this process (the main thread aside) whose name is one of `names`.
std::size_t threads_named(std::initializer_list<std::string_view> names) {
  std::size_t count = 0;
  std::error_code ec;
  const std::string main_task = std::to_string(::getpid());
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == main_task) continue;
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line)) continue;
    for (auto name : names) {
      if (line == name.substr(0, 15)) {
        ++count;
        break;
      }
    }
  }
  return count;
}
std::size_t threads_named(std::string_view name) { return threads_named({name}); }

// The main thread's name, which a new thread carries until it names itself.
std::string own_thread_name() {
  std::ifstream comm("/proc/self/comm");
  std::string line;
  std::getline(comm, line);
  return line;
}

// The lease as the pairing sees it, over a verified runtime manifest: a switch revokes it, another
// stands for a run that has not published its instance record yet.
class ManifestGate final : public LeaseGate {
 public:
  explicit ManifestGate(manifest::VerifiedManifest runtime) : runtime_(std::move(runtime)) {}

  IoResult<void> assert_current() override {
    if (revoked.load()) return fail(control::runtime_unavailable());
    return {};
  }
  IoResult<void> check_app_version(std::string_view version) override {
    if (auto c = assert_current(); !c) return c;
    if (version != runtime_.record().app_version) return fail(control::runtime_unavailable());
    return {};
  }
  IoResult<gui_image::ProtectedGuiImage> verify_desktop(const Hello& hello,
                                                        std::shared_ptr<const proc::ObservedProcess> peer) override {
    if (auto c = assert_current(); !c) return fail(c.error());
    if (!published.load()) return fail(control::runtime_unavailable());
    auto release = desktop_release::verify(byte_view(hello.release), byte_view(hello.sums),
                                           byte_view(hello.signature), runtime_);
    if (!release) return fail(IoError::fixed(ErrorKind::PermissionDenied, installed_files::kPayloadUnavailable));
    return gui_image::ProtectedGuiImage::verify(hello.gui_path, *release, std::move(peer));
  }

  std::atomic<bool> revoked{false};
  std::atomic<bool> published{true};

 private:
  manifest::VerifiedManifest runtime_;
};

std::string admit_json(std::string_view socket, std::string_view permit, std::string_view method,
                       std::string_view path, std::optional<std::string> length,
                       std::optional<std::string> encoding = std::nullopt) {
  common::json::Writer w;
  w.begin_object();
  w.key("socket").string(socket);
  w.key("permit").string(permit);
  w.key("method").string(method);
  w.key("path").string(path);
  if (length) w.key("contentLength").string(*length);
  if (encoding) w.key("transferEncoding").string(*encoding);
  w.end_object();
  return w.take();
}

std::string endpoints_json(const proc::SocketAddress& local, const proc::SocketAddress& remote) {
  return R"({"local":{"host":"127.0.0.1","port":)" + std::to_string(local.port) +
         R"(},"remote":{"host":"127.0.0.1","port":)" + std::to_string(remote.port) + "}}";
}

// The daemon's HTTP server in miniature: it registers every accepted loopback connection and,
// when serving, admits each permitted request through the pairing operations in the order the
// daemon uses them, answering 200 when admitted and 403 when not.
class DaemonHttp {
 public:
  // `register_after` holds each accepted connection back that long before it is registered.
  explicit DaemonHttp(bool serve, std::chrono::milliseconds register_after = {})
      : serve_(serve),
        register_after_(register_after),
        listener_(zelk::test::listen_on(proc::SocketAddress::loopback_v4(0))) {
    endpoint_ = zelk::test::local_address(listener_.get());
    thread_ = std::thread([this] { run(); });
  }
  ~DaemonHttp() {
    stop_.store(true);
    thread_.join();
  }

  std::uint16_t port() const { return endpoint_.port; }
  std::string socket_handle() {
    // Waits for the registration, bounded generously for a machine with every core busy.
    for (int i = 0; i < 15000; ++i) {
      {
        std::lock_guard l(mutex_);
        if (!handles_.empty()) return handles_.back();
      }
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
  int admitted() const { return admitted_.load(); }
  int ran() const { return ran_.load(); }
  std::string last_reply() {
    std::lock_guard l(mutex_);
    return reply_;
  }

 private:
  void run() {
    control::set_nonblocking(listener_.get());
    std::vector<common::UniqueFd> held;
    while (!stop_.load()) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      common::UniqueFd conn(fd);
      std::this_thread::sleep_for(register_after_);
      auto registered = register_socket(
          endpoints_json(zelk::test::local_address(fd), zelk::test::peer_address(fd)));
      if (!registered) continue;
      {
        std::lock_guard l(mutex_);
        handles_.push_back(*registered);
      }
      if (serve_) serve_connection(conn.get(), *registered);
      held.push_back(std::move(conn));
    }
  }

  void serve_connection(int fd, const std::string& socket) {
    std::string in;
    char buffer[4096];
    while (!stop_.load()) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      std::string head = in.substr(0, end);
      auto header = [&](std::string_view name) -> std::optional<std::string> {
        auto at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos) return std::nullopt;
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
      };
      auto length = header("Content-Length");
      std::size_t body_length = length ? std::stoul(*length) : 0;
      while (in.size() < end + 4 + body_length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      std::string body = in.substr(end + 4, body_length);
      in.erase(0, end + 4 + body_length);
      auto space = head.find(' ');
      std::string method = head.substr(0, space);
      std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);

      std::string status = "403 Forbidden", answer = R"({"error":"permit_refused"})";
      auto permit = header("x-zelk-native-permit");
      auto reply = permit ? admit(admit_json(socket, *permit, method, path, length)) : fail(control::runtime_unavailable());
      if (reply) {
        admitted_.fetch_add(1);
        {
          std::lock_guard l(mutex_);
          reply_ = *reply;
        }
        auto sha = common::sha256_hex(byte_view(body));
        if (authorize_body(*permit, sha)) {
          auto ran = with_request(*permit, [&]() -> IoResult<void> {
            ran_.fetch_add(1);
            status = "200 OK";
            answer = R"({"accepted":true})";
            return {};
          });
          if (!ran) status = "403 Forbidden";
        }
        (void)close_request(*permit);
      }
      std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer.size()) + "\r\n\r\n" + answer;
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    (void)close_socket(socket);
  }

  bool serve_;
  std::chrono::milliseconds register_after_;
  common::UniqueFd listener_;
  proc::SocketAddress endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<int> admitted_{0};
  std::atomic<int> ran_{0};
  std::mutex mutex_;
  std::vector<std::string> handles_;
  std::string reply_;
  std::thread thread_;
};

const Device kDevice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                     "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=", std::string(64, 'a'), "linux", "2.4.1"};

// A running pairing of this test process (the daemon) with the desktop stand-in installed at
// <dir>/app/Zelk from a signed release that matches the fixture runtime.
class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "app");
    ::chmod((dir_ / "app").c_str(), 0755);
    fx::copy_file(kDesktopPeer, exe_, 0755);
    payload_ = fx::build_payload(dir_ / "payload");
    auto runtime = manifest::verify(byte_view(payload_.manifest_bytes), byte_view(payload_.signature));
    ASSERT_TRUE(runtime);
    gate_ = std::make_shared<ManifestGate>(std::move(*runtime));
    release_ = fx::build_desktop_release(dir_ / "release", fx::release_plan_for(payload_.manifest, exe_));
    generation_ = *proc::random_generation();
    ASSERT_TRUE(start(generation_, kInstallId, kHome, gate_));
    ASSERT_TRUE(set_device(write_device(kDevice)));
  }
  void TearDown() override {
    EXPECT_TRUE(close());
    // Closing does not wait for pairing's threads, but the test does: a connection thread still
    // ending when the process exits holds the crypto library's per-thread state, which is freed
    // only as the thread ends, and the leak check would report it. A connection thread carries
    // the accept thread's name until it names itself.
    // A thread just started, before it names itself, still carries the main thread's name: it is
    // counted too, or a run started at the end of a test could be missed for that moment.
    auto left = [] { return threads_named({"zelk-native-peer", "zelk-native-pair", own_thread_name()}); };
    for (int i = 0; i < 15000 && left() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(left(), 0u) << "pairing threads still running";
  }

  std::vector<std::string> peer_args(std::vector<std::string> extra, std::uint16_t port) const {
    std::vector<std::string> args{exe_.string(), "--socket", generation_, "--release", release_.dir.string(),
                                  "--gui",       exe_.string(), "--daemon", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  Child desktop(std::vector<std::string> extra, std::uint16_t port, const fs::path& program = {}) {
    auto args = peer_args(std::move(extra), port);
    if (!program.empty()) args[0] = program.string();
    return Child::exec(args, true);
  }

  static constexpr std::string_view kInstallId = "0b1c2d3e-4f50-4a61-8b72-839405a6b7c8";
  static constexpr std::string_view kHome = "/home/someone/.local/share/zelk";

  fx::FixtureDir dir_{"pairing"};
  fs::path exe_ = dir_ / "app" / "Zelk";
  fx::Payload payload_;
  fx::DesktopRelease release_;
  std::shared_ptr<ManifestGate> gate_;
  std::string generation_;
};

TEST_F(PairingTest, OnePermitAdmitsExactlyOneRequest) {
  DaemonHttp http(true);
  auto peer = desktop({"--second-admit"}, http.port());

  auto ack = read_hello_ack(peer.read_line().substr(4));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(hello_ack_matches(*ack, kInstallId, generation_, kHome));
  EXPECT_EQ(ack->device, kDevice);
  EXPECT_TRUE(peer.read_line().starts_with("tuple "));
  auto permit = peer.read_line();
  ASSERT_TRUE(permit.starts_with("permit ")) << permit;

  // The first request is admitted and answered; the second, on the same permit, is refused.
  EXPECT_EQ(peer.read_line(), R"(body {"accepted":true})");
  EXPECT_EQ(peer.read_line(), "status 200");
  EXPECT_EQ(peer.read_line(), R"(body {"error":"permit_refused"})");
  EXPECT_EQ(peer.read_line(), "status 403");
  EXPECT_EQ(http.admitted(), 1);
  EXPECT_EQ(http.ran(), 1);

  // The admission reply names the permit, this run and the device.
  const std::string handle = permit.substr(7);
  EXPECT_EQ(http.last_reply(), AdmissionReply::to_vec(handle, generation_, kInstallId, kHome, kDevice));
}

TEST_F(PairingTest, HelloFaultsCloseTheConnectionAndPairingGoesOn) {
  DaemonHttp http(true);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"oversized frame", {"--oversized"}},
      {"schema in another case", {"--schema", "Zelk-gui-peer/v1"}},
      {"schema of another version", {"--schema", "zelk-gui-peer/v2"}},
      {"executable not the release's", {"--gui", payload_.root.string() + "/zelkd"}},
      {"permit for another path", {"--path", "/v1/profiles"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = desktop(c.args, http.port());
    auto line = peer.read_line();
    if (line.starts_with("ack ")) {
      line = peer.read_line();
      if (line.starts_with("tuple ")) line = peer.read_line();
    }
    EXPECT_TRUE(line.starts_with("closed ")) << line;
  }

  // A copy of the release's executable at another inode: the digest matches, the process does
  // not run the named file.
  fs::create_directory(dir_ / "copy");
  ::chmod((dir_ / "copy").c_str(), 0755);
  {
    auto copy = desktop({"--as-copy", (dir_ / "copy").string()}, http.port());
    EXPECT_EQ(copy.read_line(), "closed UnexpectedEof");
  }

  // The listener is still there for a good desktop program.
  auto good = desktop({}, http.port());
  EXPECT_TRUE(good.read_line().starts_with("ack "));
  good.read_line();
  EXPECT_TRUE(good.read_line().starts_with("permit "));
  EXPECT_EQ(good.read_line(), R"(body {"accepted":true})");
}

TEST_F(PairingTest, HelloBeforeTheRunIsPublishedOrTheDeviceIsSetIsRefused) {
  DaemonHttp http(true);
  gate_->published.store(false);
  {
    auto peer = desktop({}, http.port());
    EXPECT_EQ(peer.read_line(), "closed UnexpectedEof");
  }
  gate_->published.store(true);
  ASSERT_TRUE(close());
  generation_ = *proc::random_generation();
  ASSERT_TRUE(start(generation_, kInstallId, kHome, gate_));  // no device yet
  auto peer = desktop({}, http.port());
  EXPECT_EQ(peer.read_line(), "closed UnexpectedEof");
}

TEST_F(PairingTest, ASlowHelloIsCutOffAfterThreeSeconds) {
  DaemonHttp http(true);
  // Well after the daemon's 3 s, so a late accept on a loaded machine cannot let it in.
  auto peer = desktop({"--hello-delay", "5000"}, http.port());
  EXPECT_TRUE(peer.read_line().starts_with("closed "));
}

// Closing pairing raises the stop flag: a connection waiting for its Hello ends at its next turn,
// not when its 3 s run out.
TEST_F(PairingTest, ClosingPairingEndsAWaitingConnection) {
  auto peer = desktop({"--no-hello"}, 1);
  std::this_thread::sleep_for(100ms);  // accepted or still queued: either way it must end now
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(close());
  EXPECT_TRUE(peer.read_line().starts_with("closed "));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2500ms);
}

// Out of descriptors when a desktop program connects: the accept loop waits and tries again
// rather than ending pairing for the daemon's whole life.
TEST_F(PairingTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  // A process without descriptors also starves its sanitizers: they probe memory through a pipe
  // and, when none can be made, call a sound object corrupt. So nothing but the accept thread's
  // retry may run while none is left: the accept thread is seen to have taken a connection (a
  // frame of length 0, which it answers by closing), every connection thread has ended, and
  // the limit is raised again before any descriptor is let go.
  {
    auto first = control::Stream::connect(generation_);
    ASSERT_TRUE(first);
    const std::uint8_t empty_frame[4] = {0, 0, 0, 0};
    ASSERT_EQ(::send(first->fd(), empty_frame, sizeof empty_frame, MSG_NOSIGNAL), 4);
    const std::atomic<bool> never{false};
    std::uint8_t byte = 0;
    auto closed = control::read_exact(first->fd(), {&byte, 1}, proc::Deadline::after(10s), never);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::UnexpectedEof);
  }
  for (int i = 0; i < 15000 && threads_named("zelk-native-pair") > 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(threads_named("zelk-native-pair"), 0u);

  auto addr = control::address(generation_);
  ASSERT_TRUE(addr);
  common::UniqueFd early(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(early);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  int filled_errno = 0, connected = -1;
  {
    // Every descriptor number this process may use is taken, so the accept thread meets EMFILE.
    // Results are checked once descriptors are back: a failure report needs some.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<common::UniqueFd> fillers;
    fillers.reserve(static_cast<std::size_t>(highest) + 2);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.emplace_back(fd);
    filled_errno = errno;
    connected = ::connect(early.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length);
    std::this_thread::sleep_for(100ms);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(now.rlim_cur, old.rlim_cur);
  EXPECT_EQ(filled_errno, EMFILE);
  ASSERT_EQ(connected, 0);
  early.reset();

  DaemonHttp http(true);
  auto peer = desktop({}, http.port());
  EXPECT_TRUE(peer.read_line().starts_with("ack "));
  EXPECT_TRUE(peer.read_line().starts_with("tuple "));
  EXPECT_TRUE(peer.read_line().starts_with("permit "));
}

TEST_F(PairingTest, ANinthConnectionIsClosedAtOnce) {
  auto holder = desktop({"--connections", "9"}, 1);
  EXPECT_EQ(holder.read_line(), "held 8 closed 1");
  holder.send("done");
}

TEST_F(PairingTest, UnmirroredEndpointsAndAnExitMidPermitIssueNothing) {
  DaemonHttp http(false);
  {
    auto peer = desktop({"--unmirrored"}, http.port());
    EXPECT_TRUE(peer.read_line().starts_with("ack "));
    EXPECT_TRUE(peer.read_line().starts_with("tuple "));
    EXPECT_TRUE(peer.read_line().starts_with("closed ")) << "no permit for the daemon's view";
  }
  {
    auto peer = desktop({"--exit-mid-permit"}, http.port());
    EXPECT_TRUE(peer.read_line().starts_with("ack "));
    EXPECT_TRUE(peer.read_line().starts_with("tuple "));
    peer.wait_exited();
  }
  // Whatever the permit loop made of that, no permit it issued can be admitted.
  auto handle = http.socket_handle();
  EXPECT_TRUE(unavailable(admit(admit_json(handle, "9d0a8a5e-5d3c-4f53-9a1e-0c0c3d6e1f20", "POST",
                                           kPermittedPath, "10")).error()));
}

TEST_F(PairingTest, TheConnectionMayBeRegisteredWithinThreeSeconds) {
  DaemonHttp late(true, 1000ms);
  auto peer = desktop({}, late.port());
  EXPECT_TRUE(peer.read_line().starts_with("ack "));
  EXPECT_TRUE(peer.read_line().starts_with("tuple "));
  EXPECT_TRUE(peer.read_line().starts_with("permit "));
  EXPECT_EQ(peer.read_line(), R"(body {"accepted":true})");
}

TEST_F(PairingTest, SixtyFourPermitsAtMost) {
  DaemonHttp http(false);
  std::vector<std::string> permits;
  {
    auto greedy = desktop({"--rounds", "65", "--no-send"}, http.port());
    EXPECT_TRUE(greedy.read_line().starts_with("ack "));
    EXPECT_TRUE(greedy.read_line().starts_with("tuple "));
    for (int i = 0; i < 64; ++i) {
      auto line = greedy.read_line();
      ASSERT_TRUE(line.starts_with("permit ")) << i << ": " << line;
      permits.push_back(line.substr(7));
    }
    EXPECT_TRUE(greedy.read_line().starts_with("closed ")) << "the 65th";
  }
  {
    auto refused = desktop({}, http.port());
    refused.read_line();
    refused.read_line();
    EXPECT_TRUE(refused.read_line().starts_with("closed ")) << "64 are still held";
  }
  ASSERT_TRUE(close_request(permits.front()));
  auto next = desktop({"--no-send"}, http.port());
  next.read_line();
  next.read_line();
  EXPECT_TRUE(next.read_line().starts_with("permit "));
  next.send("done");
}

// A permit whose desktop program holds its connection while the daemon side is exercised.
class HeldPermitTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    if (HasFatalFailure()) return;
    http_.emplace(false);
    peer_.emplace(desktop({"--hold", "--body", std::string(body_)}, http_->port()));
    ASSERT_TRUE(peer_->read_line().starts_with("ack "));
    ASSERT_TRUE(peer_->read_line().starts_with("tuple "));
    auto line = peer_->read_line();
    ASSERT_TRUE(line.starts_with("permit ")) << line;
    permit_ = line.substr(7);
    socket_ = http_->socket_handle();
  }
  void TearDown() override {
    peer_.reset();
    http_.reset();
    PairingTest::TearDown();
  }
  std::string admit_with(std::optional<std::string> length, std::optional<std::string> encoding = std::nullopt,
                         std::string_view method = "POST", std::string_view path = kPermittedPath) {
    return admit_json(socket_, permit_, method, path, std::move(length), std::move(encoding));
  }
  std::string sha() const { return common::sha256_hex(byte_view(body_)); }

  std::string_view body_ = R"({"session":"handed over"})";  // 25 bytes
  std::optional<DaemonHttp> http_;
  std::optional<Child> peer_;
  std::string permit_;
  std::string socket_;
};

TEST_F(HeldPermitTest, AdmissionTakesOnlyTheDescribedRequest) {
  for (const auto& refused : {admit_with("025"), admit_with("+25"), admit_with(" 25"), admit_with(std::nullopt),
                              admit_with("25", "chunked"), admit_with("25", std::nullopt, "GET"),
                              admit_with("25", std::nullopt, "POST", "/v1/licence/session/"),
                              admit_json("0b1c2d3e-4f50-4a61-8b72-839405a6b7c8", permit_, "POST", kPermittedPath, "25")}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(unavailable(admit(refused).error()));
  }
  // A null transfer encoding is none at all.
  auto reply = admit(R"({"socket":")" + socket_ + R"(","permit":")" + permit_ +
                     R"(","method":"POST","path":"/v1/licence/session","contentLength":"25","transferEncoding":null})");
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_TRUE(unavailable(admit(admit_with("25")).error())) << "a second admit";
}

TEST_F(HeldPermitTest, TheBodyMustBeAuthorizedBeforeTheHandlerRuns) {
  int runs = 0;
  auto handler = [&]() -> IoResult<void> {
    ++runs;
    return {};
  };
  EXPECT_TRUE(unavailable(authorize_body(permit_, sha()).error())) << "not admitted yet";
  ASSERT_TRUE(admit(admit_with("25")));
  EXPECT_TRUE(assert_request(permit_));
  EXPECT_TRUE(unavailable(with_request(permit_, handler).error()));
  EXPECT_EQ(runs, 0);

  std::string upper = sha();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(unavailable(authorize_body(permit_, upper).error()));
  ASSERT_TRUE(authorize_body(permit_, sha()));
  EXPECT_TRUE(with_request(permit_, handler));
  EXPECT_TRUE(with_request(permit_, handler));
  EXPECT_EQ(runs, 2);

  // A handler's failure is returned as it is.
  auto failing = with_request(permit_, [] { return IoResult<void>(fail(IoError::os(EIO))); });
  EXPECT_EQ(failing.error().os_error(), EIO);

  ASSERT_TRUE(close_request(permit_));
  EXPECT_TRUE(unavailable(with_request(permit_, handler).error()));
  EXPECT_TRUE(close_request(permit_)) << "closing an unknown request is harmless";
  EXPECT_EQ(runs, 2);
}

TEST_F(HeldPermitTest, ThePermitEndsWithItsSocketItsDesktopOrAnotherDevice) {
  ASSERT_TRUE(admit(admit_with("25")));
  ASSERT_TRUE(close_socket(socket_));
  EXPECT_TRUE(unavailable(assert_request(permit_).error()));
  EXPECT_TRUE(close_socket(socket_));
}

TEST_F(HeldPermitTest, ADifferentDeviceEndsEveryPermitTheSameOneKeepsThem) {
  ASSERT_TRUE(set_device(write_device(kDevice)));
  ASSERT_TRUE(admit(admit_with("25")));
  EXPECT_TRUE(assert_request(permit_));
  Device other = kDevice;
  other.hw_hash = std::string(64, 'b');
  ASSERT_TRUE(set_device(write_device(other)));
  EXPECT_TRUE(unavailable(assert_request(permit_).error()));
}

TEST_F(HeldPermitTest, TheDesktopExitingEndsThePermit) {
  ASSERT_TRUE(admit(admit_with("25")));
  peer_->kill_now();
  peer_->wait_exited();
  EXPECT_FALSE(assert_request(permit_));
}

TEST_F(PairingTest, DeviceRules) {
  auto with = [](auto change) {
    Device d = kDevice;
    change(d);
    return write_device(d);
  };
  for (const auto& text : {
           with([](Device& d) { d.device_id = "ABCDEFGHIJKLMNOPQRSTUVWXY0"; }),
           with([](Device& d) { d.device_id = "ABCDEFGHIJKLMNOPQRSTUVWXY1"; }),
           with([](Device& d) { d.device_id = "abcdefghijklmnopqrstuvwxyz"; }),
           with([](Device& d) { d.sign_pub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="; }),
           with([](Device& d) { d.kx_pub = "AAAA"; }),
           with([](Device& d) { d.hw_hash = std::string(64, 'A'); }),
           with([](Device& d) { d.platform = "Linux"; }),
           with([](Device& d) { d.app_version = "2.4.2"; }),
           std::string(R"({"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})"),
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(unavailable(set_device(text).error()));
  }
  gate_->revoked.store(true);
  EXPECT_TRUE(unavailable(set_device(write_device(kDevice)).error()));
}

TEST_F(PairingTest, SocketRegistryAndTheSlotsLife) {
  EXPECT_EQ(start(generation_, kInstallId, kHome, gate_).error().os_error(), EADDRINUSE) << "the name is taken";
  EXPECT_TRUE(unavailable(start(*proc::random_generation(), kInstallId, kHome, gate_).error())) << "one per process";
  const std::string pair = endpoints_json(proc::SocketAddress::loopback_v4(27100), proc::SocketAddress::loopback_v4(40000));
  auto first = register_socket(pair);
  ASSERT_TRUE(first);
  EXPECT_TRUE(unavailable(register_socket(pair).error())) << "a duplicate open tuple";
  for (const auto& bad : {std::string(R"({"local":{"host":"localhost","port":27100},"remote":{"host":"127.0.0.1","port":1}})"),
                          std::string(R"({"local":{"host":"127.0.0.1","port":0},"remote":{"host":"127.0.0.1","port":1}})"),
                          std::string(R"({"local":{"host":"127.0.0.1","port":5},"remote":{"host":"::1","port":1}})"),
                          std::string(R"({"local":{"host":"127.0.0.1","port":5}})")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(register_socket(bad));
  }
  ASSERT_TRUE(close_socket(*first));
  EXPECT_TRUE(register_socket(pair)) << "the tuple is free again";

  ASSERT_TRUE(close());
  EXPECT_TRUE(unavailable(register_socket(pair).error()));
  EXPECT_TRUE(close_socket(*first));
  EXPECT_TRUE(close_request("anything"));
  EXPECT_TRUE(close());
  EXPECT_TRUE(unavailable(admit(admit_json(*first, *first, "POST", kPermittedPath, "1")).error()));
  // A new run can pair again under a new name.
  generation_ = *proc::random_generation();
  ASSERT_TRUE(start(generation_, kInstallId, kHome, gate_));
}

}  // namespace
}  // namespace zelk::bridge::pairing
