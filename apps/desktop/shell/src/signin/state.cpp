/*
 * Keeps the browser sign-in status and decides who may change it. Raising the attempt number makes
 * older work stale: its updates are compared with the counter under the state lock and dropped,
 * and waiting steps are woken so that they can notice. An accepted change is stored first, then a
 * fresh snapshot goes to the publisher with the lock released. Waiters sit in a list under a mutex
 * of their own.
 */
#include "signin/state.hpp"

#include <boost/asio/post.hpp>

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::signin {
namespace {
namespace asio = boost::asio;
namespace json = common::json;

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value);
  else w.null();
}
}  // namespace

std::string_view stage_word(SigninStage stage) noexcept {
  switch (stage) {
    case SigninStage::idle: return "idle";
    case SigninStage::awaiting_browser: return "awaiting_browser";
    case SigninStage::finishing: return "finishing";
    case SigninStage::signed_in: return "signed_in";
    case SigninStage::failed: return "failed";
  }
  return "idle";
}

namespace {
struct ProblemNames {
  std::string_view word;
  std::string_view name;
};
// Looked up by the numeric value of the problem, with row 0 `offline` and row 14 `unavailable`, so
// the rows must keep the enum's order.
constexpr std::array<ProblemNames, 15> kProblems{{
    {"offline", "Offline"},
    {"timed_out", "TimedOut"},
    {"cancelled", "Cancelled"},
    {"signed_out", "SignedOut"},
    {"cli_logout", "CliLogout"},
    {"rate_limited", "RateLimited"},
    {"device_limit", "DeviceLimit"},
    {"device_key_conflict", "DeviceKeyConflict"},
    {"device_kx_conflict", "DeviceKxConflict"},
    {"device_not_matched", "DeviceNotMatched"},
    {"daemon_update_required", "DaemonUpdateRequired"},
    {"daemon_keys_unreadable", "DaemonKeysUnreadable"},
    {"workspace", "Workspace"},
    {"service_unavailable", "ServiceUnavailable"},
    {"unavailable", "Unavailable"},
}};
}  // namespace

std::string_view problem_word(BrowserAuthProblem problem) noexcept {
  return kProblems[static_cast<std::size_t>(problem)].word;
}
std::string_view problem_name(BrowserAuthProblem problem) noexcept {
  return kProblems[static_cast<std::size_t>(problem)].name;
}

// `attempt` and `running` are left alone: the counter must not go back, or work holding an old
// number could pass for current again.
void SigninState::clear_to_idle() {
  user_code.reset();
  verification_uri.reset();
  expires_at.reset();
  stage = SigninStage::idle;
  problem.reset();
  browser_failed = false;
  attempt_id.reset();  // SecretString wipes itself
}

std::string BrowserAuthStatus::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("status");
  w.string(stage_word(status));
  optional_text(w, "user_code", user_code);
  optional_text(w, "verification_uri", verification_uri);
  optional_text(w, "expires_at", expires_at);
  w.key("problem");
  if (problem) w.string(problem_word(*problem));
  else w.null();
  optional_text(w, "attempt_id", attempt_id);
  if (browser_failed) w.key("browser_failed").boolean(true);
  w.end_object();
  std::string out = w.text();
  common::secure_zero(w.buffer().data(), w.buffer().capacity());
  return out;
}

// --- the wake-up signal --------------------------------------------------------------------------

WakeSignal::Registration::Registration(WakeSignal& owner, std::shared_ptr<asio::steady_timer> timer,
                                       asio::strand<asio::any_io_executor> strand)
    : owner_(owner), timer_(std::move(timer)), strand_(std::move(strand)), fired_(std::make_shared<bool>(false)) {
  std::lock_guard lock(owner_.mutex_);
  // Keeps the position of the new entry so that the destructor removes exactly this waiter; list
  // positions stay valid while others come and go.
  self_ = owner_.waiters_.insert(owner_.waiters_.end(), this);
}

WakeSignal::Registration::~Registration() {
  // Blocks while `wake_all` walks the list, so a waiter cannot vanish under the loop.
  std::lock_guard lock(owner_.mutex_);
  owner_.waiters_.erase(self_);
}

// Cancelling a timer ends only waits already pending, so an earlier wake shows up only through
// this flag.
bool WakeSignal::Registration::fired() const {
  std::lock_guard lock(owner_.mutex_);
  return *fired_;
}

void WakeSignal::wake_all() {
  std::lock_guard lock(mutex_);
  // The posted handler shares ownership of the timer, which therefore outlives a registration
  // destroyed before the strand runs it.
  for (Registration* r : waiters_) {
    *r->fired_ = true;
    // The timer is only ever touched on its strand: the wait runs there too.
    asio::post(r->strand_, [timer = r->timer_] { timer->cancel(); });
  }
}

std::size_t WakeSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// --- Signin --------------------------------------------------------------------------------------

Signin::Signin(std::shared_ptr<native_transport::NativeTransport> transport)
    : transport_(std::move(transport)), migration_(RetryPolicy::migrate()) {}

std::uint64_t Signin::invalidate_attempt() {
  std::uint64_t n;
  {
    auto guard = lock_.lock();
    n = ++state_.attempt;
  }
  // The counter has moved before the wake, so a woken step that checks itself sees the new number:
  // after 4 becomes 5, `is_current(4)` returns the stop and `is_current(5)` nothing.
  notifier_.wake_all();
  return n;
}

std::optional<Stop> Signin::is_current(std::uint64_t attempt) const {
  auto guard = lock_.lock();
  if (state_.attempt == attempt) return std::nullopt;
  return superseded_stop();
}

void Signin::publish_if_current(std::uint64_t attempt, StatusUpdate update) {
  {
    auto guard = lock_.lock();
    // Checked under the same lock as the writes, so no newer attempt can slip in between and have
    // its status overwritten.
    if (state_.attempt != attempt) return;
    state_.user_code = std::move(update.user_code);
    state_.verification_uri = std::move(update.verification_uri);
    state_.expires_at = std::move(update.expires_at);
    state_.stage = update.stage;
    state_.problem = update.problem;
  }
  // `status` takes the lock itself, so this comes after the block and delivers the state as it is
  // by then.
  if (publisher_.is_set()) publish(status());
}

void Signin::note_browser_failed(std::uint64_t attempt) {
  {
    auto guard = lock_.lock();
    if (state_.attempt != attempt || state_.stage != SigninStage::awaiting_browser) return;
    state_.browser_failed = true;
  }
  if (publisher_.is_set()) publish(status());
}

void Signin::publish(const BrowserAuthStatus& snapshot) const {
  if (const Publisher* p = publisher_.get()) (*p)(snapshot);
}

BrowserAuthStatus Signin::snapshot_locked() const {
  BrowserAuthStatus s;
  s.status = state_.stage;
  s.user_code = state_.user_code;
  s.verification_uri = state_.verification_uri;
  s.expires_at = state_.expires_at;
  s.problem = state_.problem;
  // The stored flag can outlast its stage, since `publish_if_current` does not clear it, so it is
  // masked here.
  s.browser_failed = state_.browser_failed && state_.stage == SigninStage::awaiting_browser;
  if (state_.stage != SigninStage::idle && state_.attempt_id) s.attempt_id = std::string(state_.attempt_id->view());
  return s;
}

BrowserAuthStatus Signin::status() const {
  auto guard = lock_.lock();
  return snapshot_locked();
}

void Signin::reset_if_idle() {
  auto guard = lock_.lock();
  if (!state_.running) state_.clear_to_idle();
}

void SigninState::show_new_attempt(const std::optional<std::string>& new_attempt_id) {
  running = true;
  // The old id goes even when no new one could be made, so this attempt is never shown under the
  // previous one's id.
  attempt_id.reset();
  if (new_attempt_id) attempt_id.emplace(*new_attempt_id);
  user_code.reset();
  verification_uri.reset();
  expires_at.reset();
  stage = SigninStage::finishing;
  problem.reset();
  browser_failed = false;
}

}  // namespace zelk::desktop::signin
