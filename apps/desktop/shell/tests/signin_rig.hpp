// The sign-in against the cloud stand-in: a session store over a fixture folder whose cloud
// client trusts the stand-in's CA (`CloudRig`), the program's own `DesktopTransport` for every
// cloud call, and around it a transport that keeps its own clock, so that every sign-in wait is
// counted but none is waited out (a 15-minute poll window passes in moments). The browser is a
// recorder that can approve the transaction of the user code it was given through the stand-in's
// control route, as a person in the browser would. Hooks after each cloud reply let a test act
// exactly while a call is in flight (cancel, or start another attempt).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "native_transport/transport.hpp"
#include "session_cloud_rig.hpp"
#include "support/faulty_file_ops.hpp"
#include "signin/attempt.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::signin::testing {

namespace asio = boost::asio;
using native_transport::NativeTransport;
using session::testing::CloudRig;

class FastTransport final : public NativeTransport {
 public:
  explicit FastTransport(webshell::AsyncRuntime& runtime) : real_(env(runtime)) {}

  // What the tests set.
  std::function<void(std::string_view op)> after_reply;  // "create", "poll", "redeem", "cancel"
  std::function<void(std::string_view url)> on_open;
  std::function<void(std::uint64_t ms)> on_sleep;
  bool open_result = true;
  std::optional<std::string> host = std::string("test-host");
  // Sleeps really wait on a timer (and still count on the clock).
  bool real_sleep = false;

  std::uint64_t now_ms() const override { return kStart + offset_.load(); }
  void advance(std::uint64_t ms) { offset_ += ms; }
  asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(ms);
    }
    offset_ += ms;
    if (on_sleep) on_sleep(ms);
    if (real_sleep) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::vector<std::uint64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  bool open_browser(std::string_view url) override {
    {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(url);
    }
    if (on_open) on_open(url);
    return open_result;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::optional<std::string> host_name() const override { return host; }

  // The peer's preparation, the daemon's session as the reconciliation reads it, and its
  // sign-out (counted); unset: offline, unreadable, refused.
  std::function<std::expected<void, native_transport::PrepareFailure>()> prepare;
  std::function<std::optional<native_transport::DaemonSessionIdentity>()> daemon_session;
  std::function<bool()> daemon_sign_out;
  std::atomic<int> daemon_sign_outs{0};

  asio::awaitable<std::expected<void, native_transport::PrepareFailure>> ensure_peer() override {
    if (prepare) co_return prepare();
    co_return std::unexpected(native_transport::PrepareFailure::Offline);
  }
  // The daemon's install id taken into the install record; unset: refused.
  std::function<std::expected<void, cloud::NativeErrorCode>()> adopt;
  std::expected<void, cloud::NativeErrorCode> adopt_install_id(native_transport::SessionAccess&) override {
    if (adopt) return adopt();
    return std::unexpected(cloud::NativeErrorCode::unavailable);
  }
  // The daemon as the browser-session hand-over meets it: whether a client is there, its
  // session status, and its answer to each hand-over body (recorded).
  std::atomic<bool> daemon_present{false};
  std::function<std::optional<native_transport::DaemonAuthStatus>()> daemon_status;
  std::function<std::expected<std::string, cloud::NativeErrorCode>(std::string_view body)> daemon_answer;
  std::atomic<int> handover_steps{0};
  std::atomic<int> cli_sign_outs{0};
  std::vector<std::string> handover_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  bool daemon_available() override { return daemon_present.load(); }
  asio::awaitable<std::optional<native_transport::DaemonAuthStatus>> daemon_auth_status() override {
    if (daemon_status) co_return daemon_status();
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<native_transport::DaemonSessionIdentity>> daemon_signed_out() override {
    if (daemon_session) co_return daemon_session();
    co_return std::nullopt;
  }
  asio::awaitable<bool> sign_out_daemon() override {
    ++daemon_sign_outs;
    co_return daemon_sign_out ? daemon_sign_out() : false;
  }
  asio::awaitable<void> sign_out_after_cli_logout(native_transport::SessionAccess&) override {
    ++cli_sign_outs;
    co_return;
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, cloud::NativeErrorCode>> native_handover(
      std::string, const cloud::NativeTargetDevice&, std::vector<std::uint8_t> body) override {
    const std::string text(body.begin(), body.end());
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(text);
    }
    if (!daemon_answer) co_return std::unexpected(cloud::NativeErrorCode::unavailable);
    auto answer = daemon_answer(text);
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::vector<std::uint8_t>(answer->begin(), answer->end());
  }
  asio::awaitable<void> hand_over_to_daemon() override {
    ++handover_steps;
    co_return;
  }

  asio::awaitable<cloud::NativeResult<cloud::NativeCreateReplyV2>> create_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeCreateRequest request) override {
    auto r = co_await real_.create_transaction(std::move(client), std::move(keys), std::move(request));
    replied("create");
    co_return r;
  }
  asio::awaitable<cloud::NativeResult<cloud::NativePollReplyV2>> poll_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativePollRequest request) override {
    auto r = co_await real_.poll_transaction(std::move(client), std::move(keys), std::move(request));
    replied("poll");
    co_return r;
  }
  asio::awaitable<cloud::NativeResult<cloud::NativeRedeemReplyV2>> redeem_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRedeemRequest request) override {
    auto r = co_await real_.redeem_transaction(std::move(client), std::move(keys), std::move(request));
    replied("redeem");
    co_return r;
  }
  asio::awaitable<cloud::NativeResult<void>> cancel_transaction(cloud::Client client, cloud::DeviceKeys keys,
                                                                cloud::NativeCancelRequest request,
                                                                bool legacy) override {
    auto r = co_await real_.cancel_transaction(std::move(client), std::move(keys), std::move(request), legacy);
    ++cancels_;
    replied("cancel");
    co_return r;
  }
  int cancels() const { return cancels_.load(); }
  asio::awaitable<cloud::NativeResult<cloud::NativeRefreshReply>> refresh_grant(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRefreshRequest request) override {
    co_return co_await real_.refresh_grant(std::move(client), std::move(keys), std::move(request));
  }
  asio::awaitable<cloud::NativeResult<cloud::NativeDaemonGrantReply>> daemon_grant(
      cloud::Client client, cloud::DeviceKeys keys, std::string op_id, common::SecretString access_token,
      std::string device_id, std::string install_id) override {
    co_return co_await real_.daemon_grant(std::move(client), std::move(keys), std::move(op_id), std::move(access_token),
                                          std::move(device_id), std::move(install_id));
  }

  static constexpr std::uint64_t kStart = 1'800'000'000'000;

 private:
  static native_transport::TransportEnv env(webshell::AsyncRuntime& runtime) {
    native_transport::TransportEnv e;
    e.runtime = &runtime;
    e.supervisor = [] { return std::shared_ptr<daemon::Supervisor>(); };
    e.session = []() -> native_transport::SessionAccess* { return nullptr; };
    return e;
  }
  void replied(std::string_view op) {
    if (after_reply) after_reply(op);
  }

  native_transport::DesktopTransport real_;
  std::atomic<std::uint64_t> offset_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
  std::vector<std::string> opened_;
  std::vector<std::string> bodies_;
  std::atomic<int> cancels_{0};
};

// The store's file operations, which can fail a chosen step and call a test back just before
// `signin.bin` is put in place.
class SigninFileOps final : public common::secret_store::FileOps {
 public:
  std::function<void()> before_signin_replace;
  test_support::FaultyFileOps faulty;

  common::secret_store::FileResult write_new(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes) override {
    return faulty.write_new(path, bytes);
  }
  common::secret_store::FileResult replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == kSigninFile && before_signin_replace) before_signin_replace();
    return faulty.replace(from, to);
  }
  common::secret_store::FileResult sync_dir(const std::filesystem::path& dir) override { return faulty.sync_dir(dir); }
};

class SigninRig {
 public:
  SigninRig()
      : transport_(std::make_shared<FastTransport>(cloud_.runtime())), ops_(std::make_shared<SigninFileOps>()) {
    sessions_ = cloud_.open(ops_);
    auto identity = sessions_->device_id();
    if (!identity) throw std::runtime_error("no device identity: " + identity.error());
    auto install = sessions_->load();
    if (!install) throw std::runtime_error("no install record");
    install_id_ = std::string(install->install_id.view());
    device_id_ = (*identity)->device_id;
    cloud_.cloud().register_device((*identity)->keys, device_id_, install_id_);
    signin_ = std::make_shared<Signin>(transport_);
    auto hooks = std::make_shared<SigninHooks>();
    hooks->emit = [this](const BrowserAuthStatus& s) { record_emit(s); };
    hooks_ = hooks;
    signin_->set_publisher([this](const BrowserAuthStatus& s) { record_emit(s); });
  }

  // Detached tasks (cloud cancels) end with the run time, before the states they use go.
  ~SigninRig() { cloud_.runtime().shutdown(); }

  SigninContext context() { return SigninContext{signin_, sessions_, &cloud_.runtime(), hooks_}; }

  // What begin does to the state, then the attempt task to its end.
  void attempt(bool fresh = true) {
    const std::uint64_t n = start_attempt();
    cloud_.run(run_attempt(context(), AttemptArgs{n, fresh, false}));
  }
  std::uint64_t start_attempt() {
    const std::uint64_t n = signin_->invalidate_attempt();
    signin_->with_state([](SigninState& s) {
      s.running = true;
      s.stage = SigninStage::finishing;
      s.attempt_id.emplace("0d3f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e");
    });
    return n;
  }

  // Waits until the stand-in has recorded `count` requests to the path (a detached task's).
  void await_requests(std::string_view path, std::size_t count) {
    for (int i = 0; i < 600; ++i) {
      if (cloud_.requests(path).size() >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the stand-in never saw " + std::string(path));
  }

  // What a person does on the account page with the code the browser was given.
  void approve(std::string_view user_code, std::string_view route = "/__standin/approve") {
    cloud_.cloud().call_control("POST", route,
                                common::json::dump_compact(common::json::Value{{"user_code", user_code}}));
  }
  void await_approval() { cloud_.cloud().call_control("POST", "/__standin/switches", R"({"await_approval":true})"); }
  // id -> state of every transaction the stand-in made.
  std::map<std::string, std::string> transactions() {
    auto parsed = common::json::read_value(cloud_.cloud().call_control("GET", "/__standin/transactions"));
    std::map<std::string, std::string> out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = (*it)["state"];
    return out;
  }

  std::vector<BrowserAuthStatus> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  // A new attempt record at the create step, as an interrupted attempt leaves it.
  void write_stored_attempt() {
    SigninFile record;
    record.v = 1;
    record.request_id = cloud::WireUuid(*new_uuid_v4());
    record.redemption_id = cloud::WireUuid(*new_uuid_v4());
    record.install_id = cloud::WireUuid(install_id_);
    record.set_step(SigninStep::create);
    record.started_ms = static_cast<std::int64_t>(transport_->now_ms());
    record.deadline_ms = record.started_ms + 900000;
    if (!record.write(sessions_->store())) throw std::runtime_error("signin.bin not written");
  }

  CloudRig& cloud() { return cloud_; }
  FastTransport& transport() { return *transport_; }
  SigninFileOps& file_ops() { return *ops_; }
  Signin& signin() { return *signin_; }
  session::SessionManager& sessions() { return *sessions_; }
  const std::string& install_id() const { return install_id_; }
  const std::string& device_id() const { return device_id_; }
  std::filesystem::path store_folder() const { return sessions_->store().folder; }
  bool has_signin_file() const { return std::filesystem::exists(store_folder() / kSigninFile); }

 private:
  void record_emit(const BrowserAuthStatus& s) {
    std::lock_guard lock(mutex_);
    emitted_.push_back(s);
  }

  CloudRig cloud_;
  std::shared_ptr<FastTransport> transport_;
  std::shared_ptr<SigninFileOps> ops_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<Signin> signin_;
  std::shared_ptr<const SigninHooks> hooks_;
  std::string install_id_;
  std::string device_id_;
  mutable std::mutex mutex_;
  std::vector<BrowserAuthStatus> emitted_;
};

}  // namespace zelk::desktop::signin::testing
