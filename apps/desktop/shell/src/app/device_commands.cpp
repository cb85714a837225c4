/*
 * Answers the web UI's device commands, with the slow work in functions that the registered
 * handlers call. The two reading commands run one blocking function and send its text. The repair
 * is a sequence under the session store's hand-over lock: plan, replace the daemon's pin, then
 * either prove the session with a refresh or sign out and start a new sign-in. A sign-out that
 * cannot be finished is recorded as owed in the session store, and that flag steers the next
 * repair.
 */
#include "app/device_commands.hpp"

#include "app/session_keeper.hpp"
#include "device/identity.hpp"
#include "handover/app_context.hpp"
#include "signin/attempt.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::app {

namespace {

namespace asio = boost::asio;
namespace ss = common::secret_store;
namespace log = common::log;
using commands::CommandError;

constexpr std::string_view kRepairTarget = "zelk_desktop_lib";

// Errors made here carry only a code and a message; the other two fields stay zero and empty.
CommandError plain_error(std::string code, std::string message) {
  return CommandError{std::move(code), std::move(message), 0, std::nullopt};
}

void resolve_text(const webshell::Responder& reply, const std::string& text) {
  reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
}

// The proving refresh under the gate, then whether the account still names the proven id.
asio::awaitable<bool> refresh_proves(session::SessionManager& sessions, webshell::AsyncRuntime& runtime,
                                     const std::string& proven_id) {
  // The gate is held through the status read too, so no other refresh that takes it can change the
  // answer in between. One failed condition is enough for false: an online, active account that
  // names another device id does not prove the session.
  auto gate = co_await sessions.refresh_gate().lock();
  co_await sessions.refresh_once(runtime, gate);
  const session::AccountStatus status = sessions.status();
  co_return status.device_id == proven_id && status.online && !status.last_error && status.state == "active";
}

// The store in shared ownership, so a task keeps it while it runs; the program ends naming the
// type when set-up never managed it.
std::shared_ptr<session::SessionManager> managed_sessions(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  // Called only for its failure: try_state returns null quietly, while this ends the program with
  // the type's name.
  if (!sessions) app.state<session::SessionManager>();
  return sessions;
}

asio::awaitable<void> begin_attempt(signin::SigninContext context) { co_await signin::begin(std::move(context)); }

}  // namespace

std::string PinStatus::serialize() const {
  common::json::Writer w;
  w.begin_object();
  w.key("state").string(state);
  w.key("app").string(app);
  w.key("daemon").string(daemon);
  w.key("signout_owed").boolean(signout_owed);
  w.key("just_repaired").boolean(just_repaired);
  w.end_object();
  return w.take();
}

// Reads both pins and judges them together. With no app pin and a damaged daemon pin, all three
// texts are "damaged"; with both pins absent, all three are "ok".
PinStatus read_pin_status(const session::SessionManager& sessions) {
  const auto store = sessions.store();
  const device::PinLoad a = device::load_pin(store.folder);
  const device::PinLoad d = device::read_daemon_pin(sessions.daemon_device_dir());
  auto unreadable = [](const device::PinLoad& p) { return std::holds_alternative<device::Unreadable>(p); };
  auto invalid = [](const device::PinLoad& p) { return std::holds_alternative<device::Invalid>(p); };
  PinStatus out;
  // An unreadable file outranks a damaged one: a damaged app pin beside an unreadable daemon pin
  // gives state "io_error", app "damaged" and daemon "io_error".
  out.state = unreadable(a) || unreadable(d) ? "io_error" : invalid(a) || invalid(d) ? "damaged" : "ok";
  // A missing app pin is damaged only beside a damaged daemon pin: the repair then writes both.
  out.app = unreadable(a) ? "io_error" : invalid(a) || (std::holds_alternative<device::Absent>(a) && invalid(d)) ? "damaged" : "ok";
  out.daemon = unreadable(d) ? "io_error" : invalid(d) ? "damaged" : "ok";
  out.signout_owed = sessions.pin_repair_signout_owed();
  // Only a marker that can be read counts. The time written in it is not looked at, and a failed
  // read gives false.
  out.just_repaired = std::holds_alternative<ss::Payload>(ss::read(store.folder, session::kPinRepairedFile, session::kMarkerMaxBytes));
  return out;
}

asio::awaitable<PinStatus> device_pin_status(std::shared_ptr<session::SessionManager> sessions,
                                             webshell::AsyncRuntime& runtime, PinStatusReader read) {
  try {
    // The lambda refers to this coroutine's own parameters, which stay in its frame while it waits
    // for the read.
    co_return co_await runtime.run_blocking([&sessions, &read] { return read(*sessions); });
  } catch (...) {
    // The file problems show in the texts; a task that did not complete shows as unreadable.
    co_return PinStatus{};
  }
}

std::expected<std::string, CommandError> read_device_info(session::SessionManager& sessions) {
  auto identity = sessions.device_id();
  if (!identity) {
    const std::string& text = identity.error();
    // The failure arrives as text alone, so the code is chosen by comparing it with the device
    // module's constants. Text that matches neither becomes "internal".
    const char* code = text == device::kPinDamagedText      ? "device.pin_damaged"
                       : text == device::kPinUnreadableText ? "device.pin_io"
                                                            : "internal";
    return std::unexpected(plain_error(code, text));
  }
  const device::DeviceIdentity& i = **identity;
  common::json::Writer w;
  w.begin_object();
  w.key("device_id").string(i.device_id);
  w.key("hw_hash").string(i.hw_hash);
  w.key("platform").string("linux");
  w.key("sign_pub").string(common::base64_encode(i.keys.verifying_key));
  // Derived again from the private key rather than trusting the stored public half.
  auto kx = common::x25519_public_from_private(i.keys.kx_private.span());
  // The object is half written at this point; returning the error drops the writer, so no partial
  // JSON reaches the caller.
  if (!kx) return std::unexpected(plain_error("internal", "the device's key-agreement key cannot be used"));
  w.key("kx_pub").string(common::base64_encode(*kx));
  w.key("keys_created_at").string(i.keys.created_at);
  // A folder name that is not valid UTF-8 is altered by this conversion, so the value is for
  // showing and not for opening the folder.
  w.key("store_dir").string(common::to_utf8_lossy(sessions.store().folder.native()));
  w.key("app_version").string(sessions.version());
  w.end_object();
  return w.take();
}

// Both parameters are references held across many suspensions, so the caller must keep them alive
// until the task ends; the command handler does so with locals. An error return can leave the
// repair part done, and calling again plans afresh from the state then found.
asio::awaitable<std::expected<std::string, CommandError>> repair_device_pin(const handover::Context& ctx,
                                                                            const RepairSignin& signin) {
  session::SessionManager& sessions = *ctx.sessions;
  webshell::AsyncRuntime& runtime = *ctx.runtime;
  // 1.
  if (signin.cancel) signin.cancel();
  // 2. The vault's state feeds the account status the finish publishes.
  try {
    // An exception from the vault start is dropped and the repair goes on.
    co_await runtime.run_blocking([&ctx] { keeper_vault_start(ctx); });
  } catch (...) {
  }
  // 3.
  auto handover = co_await sessions.handover_lock().lock();
  // Read once under the hand-over lock and kept, because later steps change the stored flag. The
  // choices below depend on whether an earlier run left a sign-out owed.
  const bool owed_at_start = sessions.pin_repair_signout_owed();
  std::expected<session::PinRepairPlan, CommandError> planned;
  {
    // 4-9. The decision reads hardware (lsblk may take seconds): off the run time's threads.
    auto gate = co_await sessions.refresh_gate().lock();
    auto supervisor = ctx.supervisor;
    // Passed as a callback, so the plan decides whether and when to ask about the daemon.
    std::function<std::optional<std::string>()> own = [&supervisor]() -> std::optional<std::string> {
      if (!supervisor) return std::nullopt;
      return supervisor->require_own_daemon();
    };
    auto decide = [&sessions, &own, owed_at_start] { return sessions.plan_pin_repair(owed_at_start, own); };
    planned = co_await runtime.run_blocking(std::move(decide));
    // 10. The gate goes here.
  }
  if (!planned) co_return std::unexpected(planned.error());
  // An owed sign-out outweighs an intact pin: with nothing to repair but the flag set, the run
  // skips step 13 and finishes the sign-out.
  session::PinRepairPlan& plan = *planned;
  // 11.
  if (plan.nothing_to_repair && !owed_at_start) co_return std::string("nothing");

  // 12.
  if (plan.daemon_pin && ctx.supervisor) {
    const std::filesystem::path folder = sessions.daemon_device_dir();
    const std::string stamp = session::compact_utc_stamp(session::unix_now_s(sessions.wall_clock()));
    device::DevicePin pin = *plan.daemon_pin;
    // Captures copies of the folder, pin and stamp, so the write does not depend on this frame
    // when the supervisor runs it.
    std::function<std::expected<void, std::string>()> write = [folder, pin, stamp]() {
      return device::replace_daemon_pin(folder, pin, stamp);
    };
    std::optional<std::string> failed = co_await ctx.supervisor->with_daemon_stopped(std::move(write));
    // A value here is the failure text; an empty optional means the daemon's pin was replaced.
    if (failed) {
      log::error(kRepairTarget, "device pin repair: the daemon's device id is not fixed (" + *failed + ")");
      // The plan has already begun a sign-out, so the debt is recorded before any return and the
      // next repair completes it.
      if (plan.began_sign_out) sessions.set_pin_repair_signout_owed(true);
      // With no sign-out owed from before, the daemon's failure ends the repair. With one owed,
      // the run goes on, so that a daemon that cannot be fixed does not block the sign-out for
      // good.
      if (!owed_at_start) co_return std::unexpected(plain_error("device.pin_daemon", *failed));
      log::warn(kRepairTarget, "device pin repair: resuming the sign-out despite the daemon step");
    }
  }

  // 13. Keeping the session.
  if (plan.proven_id && !owed_at_start && sessions.is_loaded()) {
    // This takes the refresh gate again, which is why the planning block had to release it first.
    // A false result is no error; it falls through to the sign-out path.
    if (co_await refresh_proves(sessions, runtime, *plan.proven_id)) {
      log::info(kRepairTarget, "device pin repaired: session kept (proven id)");
      sessions.set_pin_repair_signout_owed(false);
      co_await handover::hand_over_to_daemon(ctx);
      // Published last, after the flag is cleared and the hand-over has been tried.
      ctx.publish();
      co_return std::string("kept");
    }
  }

  // The sign-out path.
  const std::string repaired_at = session::format_rfc3339(session::unix_now_s(sessions.wall_clock()));
  // Written before the sign-out, so the marker is there even if that fails and the repair returns
  // an error. A failed write is only logged.
  if (auto marked = ss::write(sessions.store(), session::kPinRepairedFile, common::byte_view(repaired_at)); !marked)
    log::warn(session::kLogTarget, "device pin repair: cannot save the repaired marker (" + marked.error() + ")");
  // With no session loaded there is nothing to sign out, and the repair goes straight to its
  // closing steps.
  if (sessions.is_loaded()) {
    auto signed_out = co_await handover::sign_out(ctx);
    if (!signed_out) {
      log::warn(kRepairTarget, "device pin repair: cannot sign out yet (" + signed_out.error().message + ")");
      // The next call starts with the flag set, so it can end neither as "nothing" nor as "kept"
      // and tries the sign-out again.
      sessions.set_pin_repair_signout_owed(true);
      co_return std::unexpected(plain_error("device.pin_signout_offline",
                                            "the account could not be signed out; try again when online"));
    }
  }
  sessions.set_pin_repair_signout_owed(false);
  sessions.restore_device_id(true);
  // Released before the sign-in starts; otherwise other hand-over steps would wait for as long as
  // that takes.
  handover.unlock();
  if (signin.reset_if_idle) signin.reset_if_idle();
  log::info(kRepairTarget, "device pin repaired: signed out, sign-in required");
  if (signin.begin) co_await signin.begin();
  co_return std::string("signed_out");
}

void register_device_commands(commands::CommandTable& commands) {
  commands.add_task("device_pin_status", [](webshell::AppHandle app, webshell::Invocation,
                                            webshell::Responder reply) -> asio::awaitable<void> {
    auto sessions = managed_sessions(app);
    const PinStatus status = co_await device_pin_status(sessions, app.runtime());
    resolve_text(reply, status.serialize());
  });
  // The identity may have to be established, which reads the hardware and may wait on lsblk for
  // seconds: on the blocking pool, so the window's commands go on answering.
  commands.add_task("device_info", [](webshell::AppHandle app, webshell::Invocation,
                                      webshell::Responder reply) -> asio::awaitable<void> {
    auto sessions = managed_sessions(app);
    // Starts as an error, so an exception in the blocking task still leaves a rejection to send
    // and the web UI gets its answer.
    std::expected<std::string, CommandError> info = std::unexpected(plain_error("internal", "device info task failed"));
    try {
      info = co_await app.runtime().run_blocking([&sessions] { return read_device_info(*sessions); });
    } catch (...) {
    }
    if (!info) co_return reply.reject_value(info.error().serialize());
    resolve_text(reply, *info);
  });
  commands.add_task("repair_device_pin", [](webshell::AppHandle app, webshell::Invocation,
                                            webshell::Responder reply) -> asio::awaitable<void> {
    const handover::Context ctx = handover::handover_context(app);
    signin::SigninContext sc = signin::context_of(app);
    RepairSignin hooks;
    // Each hook holds its own copy of the sign-in context and so does not depend on the local one.
    hooks.cancel = [sc] { signin::cancel(sc); };
    hooks.reset_if_idle = [sc] { sc.signin->reset_if_idle(); };
    hooks.begin = [sc] { return begin_attempt(sc); };
    auto result = co_await repair_device_pin(ctx, hooks);
    if (!result) co_return reply.reject_value(result.error().serialize());
    common::json::Writer w;
    // The outcome is wrapped in an object, for example {"session":"kept"}.
    w.begin_object().key("session").string(*result).end_object();
    resolve_text(reply, w.take());
  });
}

}  // namespace zelk::desktop::app
