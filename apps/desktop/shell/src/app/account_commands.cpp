#include "app/account_commands.hpp"

#include <string>
#include <utility>

#include "commands/args.hpp"
#include "handover/app_context.hpp"
#include "signin/attempt.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::app {
namespace {

namespace json = common::json;
using webshell::AppHandle;
using webshell::Invocation;
using webshell::Responder;

template <class T>
using Outcome = std::expected<T, CommandError>;
template <class T>
using Operation = std::function<boost::asio::awaitable<Outcome<T>>()>;

// A record as the compact JSON of its declaration, null for nothing, the error object otherwise.
template <class T>
void answer(const Responder& reply, const Outcome<T>& result) {
  if (!result) return reply.reject_value(result.error().serialize());
  if constexpr (std::is_void_v<T>) {
    reply.resolve(json::Value(nullptr));
  } else {
    const std::string text = json::write_document(*result);
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
  }
}

// The frame with the program's repair of the daemon's session, or with none.
template <class T>
boost::asio::awaitable<Outcome<T>> in_frame(const handover::Context& ctx, Operation<T> operation,
                                            bool repair_allowed = true, std::function<void()> after = {}) {
  RepairUnderHold repair;
  if (repair_allowed) repair = [&ctx](const session::LockHold& hold) { return recover_daemon_session(ctx, hold); };
  co_return co_await in_account_frame<T>(*ctx.sessions, std::move(operation), std::move(repair), std::move(after));
}

// The managed store; a set-up that never made it ends the program naming it.
std::shared_ptr<session::SessionManager> session_store(const AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) app.state<session::SessionManager>();
  return sessions;
}

// The argument, or none after the command layer's argument error was answered.
template <class T>
std::optional<T> take(std::expected<T, std::string> arg, const Responder& reply) {
  if (!arg) {
    reply.reject(arg.error());
    return std::nullopt;
  }
  return std::optional<T>(std::in_place, std::move(*arg));
}

// The sign-out commands: a browser sign-in under way ends first, outside every lock; the sign-out
// runs under the hand-over lock; the sign-in state is reset after it.
boost::asio::awaitable<void> logout(AppHandle app, Responder reply, handover::UnconfirmedRevocation unconfirmed) {
  const signin::SigninContext signin = signin::context_of(app);
  (void)signin::cancel(signin);
  const handover::Context ctx = handover::handover_context(app);
  std::expected<session::AccountStatus, CommandError> result;
  {
    auto hold = co_await ctx.sessions->handover_lock().lock();
    result = co_await handover::sign_out(ctx, unconfirmed);
  }
  signin.signin->reset_if_idle();
  if (!result) co_return reply.reject_value(result.error().serialize());
  const std::string text = result->serialize();
  reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
}

}  // namespace

boost::asio::awaitable<std::expected<void, CommandError>> recover_daemon_session(const handover::Context& ctx,
                                                                                 const session::LockHold& handover_hold) {
  if (!handover_hold.holds(ctx.sessions->handover_lock()))
    co_return std::unexpected(CommandError{"internal", "the hand-over lock is not held by the caller", 0, std::nullopt});
  if (!ctx.run_boxed_handover_steps)
    co_return std::unexpected(
        CommandError{"internal", "the daemon session repair is not available", 0, std::nullopt});
  auto reconciled = co_await ctx.run_boxed_handover_steps();
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_await handover::hand_over_to_daemon(ctx);
  co_return std::expected<void, CommandError>{};
}

void register_account_commands(commands::CommandTable& commands) {
  commands.add_task("cloud_me", [](AppHandle app, Invocation, Responder reply) -> boost::asio::awaitable<void> {
    const handover::Context ctx = handover::handover_context(app);
    // The account status is published while the hand-over lock is still held.
    auto result = co_await in_frame<cloud::MeReply>(
        ctx, [&ctx] { return ctx.sessions->fetch_me(*ctx.runtime); }, true, [&ctx] { ctx.publish(); });
    answer(reply, result);
  });

  commands.add_task("cloud_set_locale", {commands::optional_text_arg("locale")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    auto locale = take(commands::Args(call).optional<std::string>("locale"), reply);
    if (!locale) co_return;
    const handover::Context ctx = handover::handover_context(app);
    const std::optional<std::string> value = std::move(*locale);
    answer(reply, co_await in_frame<void>(ctx, [&ctx, &value] { return ctx.sessions->set_locale(*ctx.runtime, value); }));
  });

  commands.add_task("cloud_totp_setup", [](AppHandle app, Invocation, Responder reply) -> boost::asio::awaitable<void> {
    const handover::Context ctx = handover::handover_context(app);
    answer(reply, co_await in_frame<cloud::TotpSetupReply>(
                      ctx, [&ctx] { return ctx.sessions->totp_setup(*ctx.runtime); }));
  });

  commands.add_task("cloud_totp_confirm", {commands::text_arg("code")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    auto code = take(commands::Args(call).required<std::string>("code"), reply);
    if (!code) co_return;
    const handover::Context ctx = handover::handover_context(app);
    const std::string value = std::move(*code);
    answer(reply, co_await in_frame<cloud::TotpConfirmReply>(
                      ctx, [&ctx, &value] { return ctx.sessions->confirm_totp(*ctx.runtime, value); }));
  });

  commands.add_task("cloud_totp_disable", {commands::text_arg("password"), commands::text_arg("totp")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    const commands::Args args(call);
    auto password = take(args.required<common::SecretString>("password"), reply);
    if (!password) co_return;
    auto totp = take(args.required<std::string>("totp"), reply);
    if (!totp) co_return;
    const handover::Context ctx = handover::handover_context(app);
    const common::SecretString secret = std::move(*password);
    const std::string code = std::move(*totp);
    answer(reply, co_await in_frame<void>(ctx, [&ctx, &secret, &code] {
      return ctx.sessions->disable_totp(*ctx.runtime, secret.copy(), code);
    }));
  });

  commands.add_task("cloud_devices", {commands::optional_text_arg("manageToken")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    auto token = take(commands::Args(call).optional<common::SecretString>("manageToken"), reply);
    if (!token) co_return;
    const handover::Context ctx = handover::handover_context(app);
    const std::optional<common::SecretString> manage = std::move(*token);
    if (manage) {
      // A management token speaks for itself: neither the refresh gate nor the session is asked,
      // and there is nothing of the daemon's to repair.
      answer(reply, co_await in_frame<cloud::DeviceListReply>(
                        ctx,
                        [&ctx, &manage]() -> boost::asio::awaitable<Outcome<cloud::DeviceListReply>> {
                          const cloud::CloudClient& client = *ctx.sessions->cloud();
                          co_return co_await ctx.runtime->run_blocking(
                              [&] { return cloud::list_devices(client, *manage); });
                        },
                        false));
      co_return;
    }
    answer(reply, co_await in_frame<cloud::DeviceListReply>(
                      ctx, [&ctx] { return ctx.sessions->list_devices(*ctx.runtime); }));
  });

  commands.add_task("cloud_remove_device", {commands::text_arg("deviceId"), commands::optional_text_arg("manageToken")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    const commands::Args args(call);
    auto device_id = take(args.required<std::string>("deviceId"), reply);
    if (!device_id) co_return;
    auto token = take(args.optional<common::SecretString>("manageToken"), reply);
    if (!token) co_return;
    const handover::Context ctx = handover::handover_context(app);
    const std::string id = std::move(*device_id);
    const std::optional<common::SecretString> manage = std::move(*token);
    // This computer removed from the account ends its sessions at the service, so its sign-out
    // follows at once, under the same hold of the hand-over lock, and is ended here whatever the
    // revocation is answered: left signed in, the account would stay locked for good.
    const bool this_computer = handover::is_this_device(*ctx.sessions, id);
    auto removed = co_await in_frame<void>(
        ctx,
        [&ctx, &id, &manage, this_computer]() -> boost::asio::awaitable<Outcome<void>> {
          std::optional<common::SecretString> copy;
          if (manage) copy = manage->copy();
          auto done = co_await ctx.sessions->remove_device(*ctx.runtime, id, std::move(copy));
          if (!done || !this_computer) co_return done;
          auto signed_out = co_await handover::sign_out(ctx, handover::UnconfirmedRevocation::end);
          if (!signed_out) co_return std::unexpected(std::move(signed_out.error()));
          co_return Outcome<void>{};
        },
        !manage.has_value());
    if (this_computer) signin::context_of(app).signin->reset_if_idle();
    answer(reply, removed);
  });

  // The password commands need no session: no lock, no token.
  commands.add_task("cloud_forgot_password", {commands::text_arg("email")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    auto email = take(commands::Args(call).required<std::string>("email"), reply);
    if (!email) co_return;
    const auto sessions = session_store(app);
    const std::string address = std::move(*email);
    answer(reply, co_await app.runtime().run_blocking([&] { return cloud::forgot_password(*sessions->cloud(), address); }));
  });

  commands.add_task("cloud_reset_password", {commands::text_arg("email"), commands::text_arg("code"), commands::text_arg("newPassword")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    const commands::Args args(call);
    auto email = take(args.required<std::string>("email"), reply);
    if (!email) co_return;
    auto code = take(args.required<std::string>("code"), reply);
    if (!code) co_return;
    auto password = take(args.required<common::SecretString>("newPassword"), reply);
    if (!password) co_return;
    const auto sessions = session_store(app);
    const std::string address = std::move(*email);
    const std::string reset_code = std::move(*code);
    const common::SecretString secret = std::move(*password);
    answer(reply, co_await app.runtime().run_blocking([&] {
      return cloud::reset_password(*sessions->cloud(), address, reset_code, secret.view());
    }));
  });

  commands.add_task("cloud_signup", {commands::text_arg("email"), commands::text_arg("password"), commands::text_arg("turnstileToken")},
      [](AppHandle app, Invocation call, Responder reply) -> boost::asio::awaitable<void> {
    const commands::Args args(call);
    auto email = take(args.required<std::string>("email"), reply);
    if (!email) co_return;
    auto password = take(args.required<common::SecretString>("password"), reply);
    if (!password) co_return;
    auto token = take(args.required<common::SecretString>("turnstileToken"), reply);
    if (!token) co_return;
    const auto sessions = session_store(app);
    // The sign-up takes the refresh gate alone: it never waits for the hand-over lock.
    answer(reply, co_await sessions->signup(app.runtime(), std::move(*email), std::move(*password), std::move(*token)));
  });

  commands.add_task("cloud_logout", [](AppHandle app, Invocation, Responder reply) -> boost::asio::awaitable<void> {
    co_await logout(app, reply, handover::UnconfirmedRevocation::keep);
  });

  // The way out of a sign-out the account service can never confirm, because it no longer knows
  // this computer or the session: the same sign-out, ended on this computer once the service
  // answers so again. After any other answer it is the plain sign-out.
  commands.add_task("cloud_logout_local", [](AppHandle app, Invocation, Responder reply) -> boost::asio::awaitable<void> {
    co_await logout(app, reply, handover::UnconfirmedRevocation::end_if_unknown);
  });
}

}  // namespace zelk::desktop::app
