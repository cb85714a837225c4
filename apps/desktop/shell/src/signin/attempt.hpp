// The sign-in's entry points: `begin`, `cancel` and `clear_stale_signed_in` on the managed
// `Signin`, the attempt task that runs one attempt under the attempt lock (it writes a new
// `signin.bin`, or resumes the stored one, runs the browser flow, cleans up after a failed
// attempt and publishes the end), and the three commands with the set-up step that manages the
// state. What lies before and after the flow and belongs to the daemon (aligning the daemon's
// sign-in and device identity with this program's, the owed and the fresh session hand-over) is
// reached through `SigninHooks`, each of which may be left unset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "signin/flow.hpp"
#include "signin/state.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::commands {
class CommandTable;
}

namespace zelk::desktop::signin {

inline constexpr std::string_view kStatusEvent = "browser-auth:changed";

struct SigninHooks {
  // Emits "browser-auth:changed" with the status (the commands' own emissions).
  std::function<void(const BrowserAuthStatus&)> emit;
  // Publishes the account status after every attempt.
  std::function<void()> publish_account;
  // Completes an owed hand-over of the session to the daemon before a new attempt.
  std::function<boost::asio::awaitable<void>()> retry_owed_handover;
  // Aligns the daemon's sign-in and device identity with this program's before a new attempt
  // record is written; a stop ends the attempt with it.
  std::function<boost::asio::awaitable<std::optional<Stop>>(std::uint64_t attempt)> reconcile;
  // Takes the install id the daemon announced into the install record, after the device parts.
  std::function<std::optional<cloud::NativeErrorCode>()> admit;
  // Hands a freshly installed browser session to the daemon; signed in when nothing is owed.
  std::function<boost::asio::awaitable<FlowOutcome>(std::uint64_t attempt)> hand_over;
};

// What the entry points work on: the managed states and the run time.
struct SigninContext {
  std::shared_ptr<Signin> signin;
  std::shared_ptr<session::SessionManager> sessions;
  webshell::AsyncRuntime* runtime = nullptr;
  std::shared_ptr<const SigninHooks> hooks;
};

boost::asio::awaitable<BrowserAuthStatus> begin(SigninContext context);
BrowserAuthStatus cancel(const SigninContext& context);
void clear_stale_signed_in(const SigninContext& context);
// With a session loaded, a `signin.bin` the secret store reader returns belongs to no attempt:
// it is deleted (a failure ignored). An absent or unreadable file is left alone.
void remove_stale_signin_file(session::SessionManager& sessions);

struct AttemptArgs {
  std::uint64_t attempt = 0;
  bool fresh = true;
  bool background = false;
};
void spawn_reconciliation(const SigninContext& context, AttemptArgs args);
// The attempt task's body (tests await it directly).
boost::asio::awaitable<void> run_attempt(SigninContext context, AttemptArgs args);

// The context of the program's managed states; the program ends when one is missing.
SigninContext context_of(const webshell::AppHandle& app);
void emit_status(const webshell::AppHandle& app, const BrowserAuthStatus& status);

// browser_auth_begin, browser_auth_status, browser_auth_cancel.
void register_signin_commands(commands::CommandTable& commands);
// Manages `Signin` over the program's native transport with its publisher and hooks.
std::expected<void, std::string> register_signin(const webshell::AppHandle& app);

}  // namespace zelk::desktop::signin
