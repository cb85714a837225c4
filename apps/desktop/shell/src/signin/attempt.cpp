/*
 * Runs browser sign-in attempts, from the page's command to the closing status. The begin command
 * takes a new attempt number and spawns run_attempt with it; run_attempt holds the attempt lock,
 * follows the main or the background path and publishes how it ended. The number is checked again
 * after waits, so an attempt overtaken by a later begin or cancel stops without publishing. The
 * sign-in record on disk lets a run resume, and a failed run removes it. register_signin needs the
 * transport and the session manager to be managed already, and fills the hooks through which
 * attempts reach the daemon and the page.
 */
#include "signin/attempt.hpp"

#include "commands/table.hpp"
#include "handover/app_context.hpp"
#include "native_transport/session_link.hpp"
#include "signin/browser_handover.hpp"
#include "signin/kx_walk.hpp"
#include "signin/reconcile.hpp"
#include "config/config.hpp"
#include "session/manager.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret_store.hpp"
#include "zelk/common/sleep_clock.hpp"

namespace zelk::desktop::signin {
namespace {

namespace asio = boost::asio;
namespace log = common::log;

void warn(std::string_view line) { log::warn(kLogTarget, line); }

// Gives an empty set of hooks when the context has none, so callers test only the single hook they
// want and skip the step when it is not filled.
const SigninHooks& hooks_of(const SigninContext& c) {
  static const SigninHooks none;
  return c.hooks ? *c.hooks : none;
}

void emit(const SigninContext& c, const BrowserAuthStatus& status) {
  if (const auto& h = hooks_of(c); h.emit) h.emit(status);
}

// Sets only the stage and the problem; the three leading fields stay empty. Without a problem
// argument that field is empty too.
StatusUpdate stage_update(SigninStage stage, std::optional<BrowserAuthProblem> problem = std::nullopt) {
  return StatusUpdate{std::nullopt, std::nullopt, std::nullopt, stage, problem};
}

// A new attempt record: fresh ids, the polling window from now.
std::optional<SigninFile> new_record(const session::NativeInstallFile& install, std::uint64_t now) {
  auto request_id = new_uuid_v4();
  // The second id is asked for only when the first was made, and one missing id means no record at
  // all, which the caller reports as unavailable.
  auto redemption_id = request_id ? new_uuid_v4() : std::nullopt;
  if (!request_id || !redemption_id) return std::nullopt;
  SigninFile record;
  record.v = 1;
  record.request_id = cloud::WireUuid(*request_id);
  record.redemption_id = cloud::WireUuid(*redemption_id);
  record.install_id = install.install_id.copy();
  record.set_step(SigninStep::create);
  record.started_ms = static_cast<std::int64_t>(now);
  // The deadline is counted from the start time just stored, not from a second clock reading, so
  // the window is exactly kPollWindowMs long: a start at 5000 gives 5000 + kPollWindowMs.
  record.deadline_ms = record.started_ms + kPollWindowMs;
  return record;
}

// The steps before a new record: the daemon's side (through the hook), then under the store's
// hand-over lock and refresh gate the device parts, the install fence and the record's write.
asio::awaitable<std::expected<SigninFile, Stop>> prepare_new_record(const SigninContext& c, std::uint64_t attempt) {
  Signin& signin = *c.signin;
  session::SessionManager& sessions = *c.sessions;
  if (const auto& h = hooks_of(c); h.reconcile) {
    if (auto stop = co_await h.reconcile(attempt)) co_return std::unexpected(*stop);
  }
  // The hook may have suspended for a while, and a begin or cancel in that time makes this attempt
  // outdated; it then stops before waiting for the locks.
  if (auto stop = signin.is_current(attempt)) co_return std::unexpected(*stop);
  // The identity is established on first use (the reconciliation asks for it first when it runs).
  (void)sessions.device_id();
  // Both guards live until the coroutine returns, so the identity check, the admission, the load
  // and the write of the record happen under one hold. Other code that takes both locks must take
  // them in this order, or the two could wait on each other.
  auto handover = co_await sessions.handover_lock().lock();
  auto gate = co_await sessions.refresh_gate().lock();
  if (auto parts = sessions.load_device_identity(); !parts) {
    warn("step=parts result=" + std::string(cloud::to_string(parts.error())));
    co_return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
  }
  if (const auto& h = hooks_of(c); h.admit) {
    if (auto refused = h.admit()) {
      warn("step=admit result=" + std::string(cloud::to_string(*refused)));
      co_return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
    }
  }
  // The loaded install file supplies the install id of the new record, so a failed load ends the
  // attempt before anything is written.
  auto install = sessions.load();
  if (!install) {
    warn("step=fence result=" + std::string(cloud::to_string(install.error())));
    co_return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
  }
  // Waiting for the two locks may have taken long enough for a cancel to arrive. This last check
  // comes after every suspension in the function, so an attempt already overtaken here leaves no
  // record for a later run to find.
  if (auto stop = signin.is_current(attempt)) co_return std::unexpected(*stop);
  auto record = new_record(*install, signin.transport().now_ms());
  if (!record || !record->write(sessions.store())) {
    warn("step=signin_file result=write_failed");
    co_return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
  }
  co_return std::move(*record);
}

// The fresh browser session's hand-over, when one is owed.
asio::awaitable<FlowOutcome> hand_over_if_owed(const SigninContext& c, std::uint64_t attempt) {
  // The finishing stage is published even when nothing is owed, so the page sees the same order of
  // stages whichever way the attempt ends in signed_in.
  c.signin->publish_if_current(attempt, stage_update(SigninStage::finishing));
  if (!c.sessions->pending_handover()) co_return SignedIn{};
  // Without a hand_over hook an owed hand-over is left pending and the outcome is still SignedIn.
  if (const auto& h = hooks_of(c); h.hand_over) co_return co_await h.hand_over(attempt);
  co_return SignedIn{};
}

// One reconciliation run: the stored record resumed or a new one written, the flow, and the
// clean-up of an attempt that did not sign in.
asio::awaitable<FlowOutcome> reconciliation_run(const SigninContext& c, std::uint64_t attempt, bool fresh) {
  Signin& signin = *c.signin;
  session::SessionManager& sessions = *c.sessions;
  std::optional<SigninFile> stored;
  // A fresh run ignores what is on disk and goes straight to a new record. Otherwise a readable
  // record is resumed, an unreadable one is removed, and in both the unreadable and the absent
  // case stored stays empty, so a new record is made below.
  if (!fresh) {
    auto read = SigninFile::read(sessions.store().folder);
    if (std::holds_alternative<SigninFile::Unreadable>(read)) {
      warn("step=signin_file result=unreadable");
      remove_signin_file(sessions.store());
    } else if (auto* record = std::get_if<SigninFile>(&read)) {
      stored = std::move(*record);
    }
  }
  if (!stored) {
    auto made = co_await prepare_new_record(c, attempt);
    // A stop while preparing returns here, ahead of the clean-up at the end, which deals only with
    // a record that reached the flow.
    if (!made) co_return made.error();
    stored = std::move(*made);
  }
  SigninFile& record = *stored;
  FlowOutcome outcome = co_await run_browser_flow(signin, sessions, *c.runtime, attempt, record);
  if (std::holds_alternative<SignedIn>(outcome)) co_return outcome;
  // An overtaken attempt touches neither the record nor the transaction: cancel does that clean-up
  // itself, and a removal here could hit a file that belongs to a later attempt.
  if (const auto* stop = std::get_if<Stop>(&outcome); stop && stop->superseded) co_return outcome;
  // A failed attempt leaves no transaction open in the cloud (unless the cloud itself ended it)
  // and no record behind.
  const auto* stop = std::get_if<Stop>(&outcome);
  // A KxConflict leaves stop null, so it counts as not ended by the cloud and its open transaction
  // is cancelled. Only timed_out and cancelled skip that call.
  const bool ended_by_cloud =
      stop && (stop->problem == BrowserAuthProblem::timed_out || stop->problem == BrowserAuthProblem::cancelled);
  if (record.transaction && !ended_by_cloud)
    co_await cancel_transaction(signin.transport(), sessions, std::string(record.install_id.view()),
                                record.transaction->copy());
  remove_signin_file(sessions.store());
  co_return outcome;
}

// The visible path: settles an owed hand-over if there is one, else repeats reconciliation runs
// until one signs in, fails or leaves no identity to try. A conflict from the loop leaves as a
// Stop with device_kx_conflict.
asio::awaitable<FlowOutcome> main_path(const SigninContext& c, const AttemptArgs& args) {
  Signin& signin = *c.signin;
  session::SessionManager& sessions = *c.sessions;
  if (auto stop = signin.is_current(args.attempt)) co_return *stop;
  // An owed hand-over of the session goes before any new attempt.
  if (sessions.pending_handover()) co_return co_await hand_over_if_owed(c, args.attempt);
  // One walk spans all repeats. Declared inside the loop, it would reach decide_kx_walk blank
  // after each conflict, and what earlier rounds recorded in it would be lost.
  TaskWalk walk;
  bool fresh = args.fresh;
  for (;;) {
    FlowOutcome outcome = co_await reconciliation_run(c, args.attempt, fresh);
    if (const auto* conflict = std::get_if<KxConflict>(&outcome)) {
      // An exchange-key conflict walks the identities this computer may use instead.
      WalkDecision decision = decide_kx_walk(sessions, walk, *conflict);
      if (std::holds_alternative<WalkRepeat>(decision)) {
        // The run that met the conflict has removed its record, and the repeat must start with new
        // ids, so the disk is not consulted even if the attempt began as a resumed one.
        fresh = true;
        continue;
      }
      FlowOutcome ended = std::get<WalkEnd>(decision).outcome;
      if (std::holds_alternative<KxConflict>(ended)) co_return stop_with(BrowserAuthProblem::device_kx_conflict);
      co_return ended;
    }
    if (!std::holds_alternative<SignedIn>(outcome)) co_return outcome;
    break;
  }
  // Reached only through the break, so only after a run that signed in; failed and overtaken
  // attempts return before it.
  sessions.restore_device_id(true);
  co_return co_await hand_over_if_owed(c, args.attempt);
}

// Only an owed hand-over of the session, never a new attempt and never a visible status.
asio::awaitable<FlowOutcome> background_path(const SigninContext& c, const AttemptArgs& args) {
  // The attempt may have waited for the attempt lock in run_attempt, so its number is checked
  // before the session is looked at. Outcomes are returned as on the main path, but run_attempt
  // only logs them.
  if (auto stop = c.signin->is_current(args.attempt)) co_return *stop;
  if (!c.sessions->is_loaded()) co_return stop_with(BrowserAuthProblem::signed_out);
  if (!c.sessions->pending_handover()) co_return SignedIn{};
  if (const auto& h = hooks_of(c); h.hand_over) co_return co_await h.hand_over(args.attempt);
  co_return SignedIn{};
}

}  // namespace

// Context and arguments come by value because the coroutine is spawned and outlives its caller;
// the helpers take references into this frame, which stays alive while they are awaited.
asio::awaitable<void> run_attempt(SigninContext c, AttemptArgs args) {
  Signin& signin = *c.signin;
  // Attempts run one at a time. A newer one waits here until the older has noticed that it is
  // outdated and returned, so two flows do not work on the same record.
  auto attempt_lock = co_await signin.attempt_lock().lock();
  FlowOutcome outcome = args.background ? co_await background_path(c, args) : co_await main_path(c, args);
  if (std::holds_alternative<SignedIn>(outcome)) {
    if (!args.background) signin.publish_if_current(args.attempt, stage_update(SigninStage::signed_in));
  } else if (const auto* conflict = std::get_if<KxConflict>(&outcome)) {
    (void)conflict;
    if (args.background) warn("step=background_handover result=DeviceKxConflict");
    else signin.publish_if_current(args.attempt, stage_update(SigninStage::failed, BrowserAuthProblem::device_kx_conflict));
  } else if (const auto* stop = std::get_if<Stop>(&outcome); stop && !stop->superseded) {
    if (args.background) warn("step=background_handover result=" + std::string(problem_name(stop->problem)));
    else signin.publish_if_current(args.attempt, stage_update(SigninStage::failed, stop->problem));
  }
  signin.with_state([&](SigninState& s) {
    // Compares the numbers first: when attempt 4 ends after attempt 5 was begun, the state already
    // belongs to 5, and clearing the flag would make begin treat 5 as not under way.
    if (s.attempt == args.attempt) s.running = false;
  });
  // Released by hand before the account is published, so the hook runs without the lock and the
  // next attempt need not wait for it. The hook runs after every outcome, background and overtaken
  // ones included.
  attempt_lock.unlock();
  if (const auto& h = hooks_of(c); h.publish_account) h.publish_account();
}

// Returns at once; the context is copied into the coroutine, so the caller's may go away.
void spawn_reconciliation(const SigninContext& context, AttemptArgs args) {
  context.runtime->spawn(run_attempt(context, args));
}

asio::awaitable<BrowserAuthStatus> begin(SigninContext c) {
  if (const auto& h = hooks_of(c); h.retry_owed_handover) co_await h.retry_owed_handover();
  Signin& signin = *c.signin;
  session::SessionManager& sessions = *c.sessions;
  // A second begin during these two stages returns the current status and leaves the attempt
  // alone. A running attempt in another stage is replaced by a new one.
  const bool under_way = signin.with_state([](const SigninState& s) {
    return s.running && (s.stage == SigninStage::awaiting_browser || s.stage == SigninStage::finishing);
  });
  if (under_way) co_return signin.status();
  // A record left over from before this session was signed in belongs to no attempt.
  remove_stale_signin_file(sessions);
  // With a hand-over still pending the run is not marked fresh; main_path settles that hand-over
  // first and starts no new sign-in.
  const bool fresh = !sessions.pending_handover().has_value();
  // Outdates the previous attempt before the state shows the new one, so a late update from the
  // old run is no longer current. The spawned run carries this same number.
  const std::uint64_t n = signin.invalidate_attempt();
  auto attempt_id = new_uuid_v4();
  signin.with_state([&](SigninState& s) { s.show_new_attempt(attempt_id); });
  if (attempt_id) common::secure_zero(attempt_id->data(), attempt_id->size());
  // Taken before the spawn, so the reply shows the new attempt's opening status and not whatever
  // the run has already changed.
  BrowserAuthStatus snapshot = signin.status();
  spawn_reconciliation(c, AttemptArgs{n, fresh, false});
  co_return snapshot;
}

BrowserAuthStatus cancel(const SigninContext& c) {
  Signin& signin = *c.signin;
  session::SessionManager& sessions = *c.sessions;
  // Read first, because the record names the transaction to cancel in the cloud. The running
  // attempt, once outdated, leaves both the file and the transaction to this function.
  auto read = SigninFile::read(sessions.store().folder);
  signin.invalidate_attempt();
  signin.with_state([](SigninState& s) {
    s.running = false;
    s.clear_to_idle();
  });
  if (auto* record = std::get_if<SigninFile>(&read)) {
    remove_signin_file(sessions.store());
    // Without a transaction there is nothing to cancel in the cloud. The install id and
    // transaction are handed over as copies because the local record ends with this call, while
    // the spawned cancellation may run later.
    if (record->transaction)
      c.runtime->spawn(cancel_transaction(signin.transport(), sessions, std::string(record->install_id.view()),
                                          record->transaction->copy()));
  }
  BrowserAuthStatus snapshot = signin.status();
  emit(c, snapshot);
  return snapshot;
}

void remove_stale_signin_file(session::SessionManager& sessions) {
  // Acts only when a session is loaded; with none, the record may still belong to an attempt that
  // can be resumed.
  if (!sessions.is_loaded()) return;
  if (!std::holds_alternative<common::secret_store::Payload>(common::secret_store::read(sessions.store().folder, kSigninFile, kSigninFileMaxBytes)))
    return;
  log::info(kLogTarget, "step=start result=stale_signin_file_removed");
  (void)remove_signin_file(sessions.store());
}

void clear_stale_signed_in(const SigninContext& c) {
  if (c.sessions->is_loaded()) return;
  // The state says whether it changed, and the status is emitted after with_state has returned, so
  // the callback does not run inside it. A running attempt, or a stage other than signed_in, is
  // left as it is.
  const bool cleared = c.signin->with_state([](SigninState& s) {
    if (s.running || s.stage != SigninStage::signed_in) return false;
    s.clear_to_idle();
    return true;
  });
  if (cleared) emit(c, c.signin->status());
}

// --- the program's wiring ------------------------------------------------------------------------

void emit_status(const webshell::AppHandle& app, const BrowserAuthStatus& status) {
  // The serialized status is parsed back because the emitter takes a JSON value. A failed parse or
  // a throwing emitter is logged and goes no further, so a page that cannot be told does not stop
  // the sign-in.
  auto payload = common::json::read_value(status.serialize());
  if (!payload) {
    log::warn("zelk_desktop_lib", "emit " + std::string(kStatusEvent) + ": " + payload.error().text());
    return;
  }
  try {
    app.emit(kStatusEvent, *payload);
  } catch (const std::exception& e) {
    log::warn("zelk_desktop_lib", "emit " + std::string(kStatusEvent) + ": " + e.what());
  }
}

SigninContext context_of(const webshell::AppHandle& app) {
  SigninContext c;
  c.sessions = app.try_state<session::SessionManager>();
  if (!c.sessions) app.state<session::SessionManager>();
  c.signin = app.try_state<Signin>();
  if (!c.signin) app.state<Signin>();
  // Hooks may be absent, and hooks_of then stands in an empty set.
  c.hooks = app.try_state<SigninHooks>();
  c.runtime = &app.runtime();
  return c;
}

namespace {
void resolve_status(const webshell::Responder& reply, const BrowserAuthStatus& status) {
  const std::string text = status.serialize();
  reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
}
}  // namespace

void register_signin_commands(commands::CommandTable& commands) {
  // Registered as a task because begin suspends while an owed hand-over is retried; the other two
  // commands answer within the call.
  commands.add_task("browser_auth_begin",
                    [](webshell::AppHandle app, webshell::Invocation, webshell::Responder reply) -> asio::awaitable<void> {
                      auto context = context_of(app);
                      auto status = co_await begin(std::move(context));
                      resolve_status(reply, status);
                    });
  commands.add("browser_auth_status", [](const webshell::AppHandle& app, webshell::Invocation&,
                                         const webshell::Responder& reply) {
    auto context = context_of(app);
    // Done before the status is read, so a page asking after the session is gone gets idle and not
    // an old signed_in.
    clear_stale_signed_in(context);
    resolve_status(reply, context.signin->status());
  });
  commands.add("browser_auth_cancel", [](const webshell::AppHandle& app, webshell::Invocation&,
                                         const webshell::Responder& reply) {
    resolve_status(reply, cancel(context_of(app)));
  });
}

namespace {
// Named parameters, never lambda captures, carry the states into the coroutine.
asio::awaitable<FlowOutcome> hand_over_fresh_session(std::shared_ptr<Signin> signin,
                                                     std::shared_ptr<session::SessionManager> sessions,
                                                     std::shared_ptr<native_transport::SessionAccess> access,
                                                     webshell::AsyncRuntime* runtime, std::uint64_t attempt) {
  // The shared pointers are parameters of this coroutine and so live in its frame, keeping the
  // objects behind the references alive until the hand-over ends.
  co_return co_await hand_over_browser_session(*signin, *sessions, *runtime, *access, attempt);
}
asio::awaitable<std::optional<Stop>> reconcile_fresh_attempt(std::shared_ptr<Signin> signin,
                                                             std::shared_ptr<session::SessionManager> sessions,
                                                             std::uint64_t attempt) {
  co_return co_await reconcile_with_daemon(*signin, *sessions, attempt);
}
// The hand-over's states are looked up when it runs, as every other hand-over caller does.
asio::awaitable<void> retry_owed_daemon_handover(webshell::AppHandle app) {
  const handover::Context ctx = handover::handover_context(app);
  co_await handover::retry_owed_handover(ctx, common::system_sleep_clock());
}
}  // namespace

std::expected<void, std::string> register_signin(const webshell::AppHandle& app) {
  // Both must already be managed; otherwise set-up fails with a text and registers nothing.
  auto transport = app.try_state<native_transport::NativeTransport>();
  auto sessions = app.try_state<session::SessionManager>();
  if (!transport || !sessions) return std::unexpected(std::string("sign-in set up before the session store"));
  auto signin = std::make_shared<Signin>(std::move(transport));
  // The status callback (what reaches the page and the window) is the set-up's to fill.
  auto hooks = std::make_shared<SigninHooks>();
  hooks->emit = [app](const BrowserAuthStatus& status) { emit_status(app, status); };
  hooks->publish_account = [app, sessions] { sessions->publish_status(handover::page_emitter(app)); };
  // A sign-out the daemon has not taken yet fences every new attempt: it is made first.
  hooks->retry_owed_handover = [app] { return retry_owed_daemon_handover(app); };
  auto access = std::make_shared<native_transport::ManagerSession>(sessions, handover::page_emitter(app));
  // The hooks hold Signin weakly, so they do not keep it alive by themselves. The session access
  // above is shared by admit and hand_over, so both work through the same object.
  std::weak_ptr<Signin> weak_signin = signin;
  hooks->reconcile = [weak_signin, sessions](std::uint64_t attempt) {
    return reconcile_fresh_attempt(weak_signin.lock(), sessions, attempt);
  };
  hooks->admit = [weak_signin, access]() -> std::optional<cloud::NativeErrorCode> {
    auto s = weak_signin.lock();
    if (!s) return cloud::NativeErrorCode::unavailable;
    // An empty result means admitted; an error code makes prepare_new_record stop before it loads
    // the install file.
    auto admitted = s->transport().adopt_install_id(*access);
    if (!admitted) return admitted.error();
    return std::nullopt;
  };
  hooks->hand_over = [weak_signin, sessions, access, runtime = &app.runtime()](std::uint64_t attempt) {
    return hand_over_fresh_session(weak_signin.lock(), sessions, access, runtime, attempt);
  };
  // Handed over last, once the weak pointer is taken and all hooks are filled, so context_of
  // cannot find a half-filled set.
  app.manage(std::move(signin));
  app.manage(std::move(hooks));
  return {};
}

}  // namespace zelk::desktop::signin
