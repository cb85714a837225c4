// The session side of the web UI's account requests: the refresh gate, the bearer token and, for
// the profile, the account check of a browser session and the update of the loaded session.
#include "cloud/wire_values.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::session {
namespace {

// Exactly 36 characters, dashes at 9, 14, 19 and 24, lowercase hex elsewhere, version 1 to 5,
// variant 8, 9, a or b.
bool is_canonical_uuid(std::string_view text) noexcept {
  // The length check has to come first, since the reads of text[14] and text[19] in the return
  // statement rely on it.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The indexes count from 0, so the ninth character, the first dash, is at 8.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // For an id shaped like xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx, index 14 holds '4' and index 19
  // holds 'a', so it passes. The all-zero id fails here because '0' is below '1', and so does an
  // id with version digit 7.
  return text[14] >= '1' && text[14] <= '5' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace

// Succeeds at once when there is no native session, so only a native one has its account compared.
// With one, the readiness error takes precedence over the comparison, which needs the grant's
// account id to equal user_id exactly.
std::expected<void, CommandError> SessionManager::check_profile_account(std::string_view user_id) {
  if (!has_native_session()) return {};
  if (auto ready = native_readiness(); !ready) return std::unexpected(std::move(ready.error()));
  // The null checks and the id comparison share one with_state call, so the session cannot be
  // replaced between them. A session that has gone since the first check makes `same` false and
  // ends in the same error as a different account.
  const bool same = with_state([&](const SessionState& s) {
    return s.session && s.session->native && s.session->native->grant.account.id == user_id;
  });
  if (!same) return std::unexpected(native_recovery_error(NativeErrorCode::unavailable));
  return {};
}

// Copies the profile's e-mail and user id into the loaded session, then publishes the principal
// and saves. The barrier is held across all three steps, as it is in install_session and
// begin_local_sign_out, so none of them interleaves with this one.
void SessionManager::take_profile(const cloud::User& user) {
  auto barrier = barrier_->lock();
  // Read before the state changes, because publish_events_principal is handed the principal as it
  // was before the update.
  const EventsPrincipal previous = events_principal();
  const bool loaded = with_state([&](SessionState& s) {
    if (!s.session) return false;
    SessionFile& f = *s.session;
    if (f.native) {
      // The grant's e-mail and the top-level one stay equal, and only a wire e-mail of the
      // grant's own account is taken.
      if (f.native->grant.account.id == user.id && cloud::is_wire_email(user.email)) {
        f.native->grant.account.email = cloud::WireEmail(user.email);
        f.email = user.email;
      }
    } else {
      f.email = user.email;
    }
    // The id is judged apart from the e-mail. One with uppercase hex, for example, leaves the
    // stored principal_user_id as it was, while the e-mail may already have been taken.
    if (is_canonical_uuid(user.id)) f.principal_user_id = user.id;
    return true;
  });
  // Without a session nothing was changed, so there is no principal to publish and no file to
  // write.
  if (!loaded) return;
  publish_events_principal(previous, false);
  save_session_logged();
}

// Fetches the profile, checks whose it is and only then merges it into the session. Each failure
// returns before take_profile, so a refused request or a foreign account leaves the session's
// e-mail and principal untouched.
boost::asio::awaitable<std::expected<cloud::MeReply, CommandError>> SessionManager::fetch_me(
    webshell::AsyncRuntime& runtime) {
  // The guard lives in the coroutine frame, so the gate stays held over every later co_await until
  // the coroutine ends. The other requests in this class that lock it wait their turn, and
  // valid_access_token receives the guard as its third argument.
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  // The lambda borrows `grant` by reference. That works because the coroutine stays suspended,
  // with its frame alive, until the blocking call has finished.
  auto reply = co_await runtime.run_blocking([&] { return cloud::get_me(*cloud_, grant->token); });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // This has to precede take_profile, which on a browserless session would otherwise take the
  // e-mail and the principal id without comparing accounts.
  if (auto checked = check_profile_account(reply->user.id); !checked) co_return std::unexpected(std::move(checked.error()));
  take_profile(reply->user);
  // take_profile only read the reply through a const reference, so it is still whole and can be
  // moved out to the caller.
  co_return std::move(*reply);
}

// Sends the locale under the gate with a current token and hands back the cloud's result
// unchanged. The loaded session is not updated here.
boost::asio::awaitable<std::expected<void, CommandError>> SessionManager::set_locale(webshell::AsyncRuntime& runtime,
                                                                                     std::optional<std::string> locale) {
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await runtime.run_blocking([&] { return cloud::set_locale(*cloud_, grant->token, locale); });
}

// Runs the same gate, token and blocking call sequence as set_locale. The setup reply goes
// straight to the caller and nothing of it is kept in the session.
boost::asio::awaitable<std::expected<cloud::TotpSetupReply, CommandError>> SessionManager::totp_setup(
    webshell::AsyncRuntime& runtime) {
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await runtime.run_blocking([&] { return cloud::totp_setup(*cloud_, grant->token); });
}

// `code` is taken by value, so it belongs to the coroutine frame and outlives the blocking call
// that reads it by reference.
boost::asio::awaitable<std::expected<cloud::TotpConfirmReply, CommandError>> SessionManager::confirm_totp(
    webshell::AsyncRuntime& runtime, std::string code) {
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await runtime.run_blocking([&] { return cloud::confirm_totp(*cloud_, grant->token, code); });
}

// The password stays in its SecretString throughout. The cloud call gets a view of it, which is
// valid only while this coroutine's parameter lives.
boost::asio::awaitable<std::expected<void, CommandError>> SessionManager::disable_totp(webshell::AsyncRuntime& runtime,
                                                                                       common::SecretString password,
                                                                                       std::string totp) {
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await runtime.run_blocking(
      [&] { return cloud::disable_totp(*cloud_, grant->token, password.view(), totp); });
}

// Without a usable token the error returns here and the cloud is not asked for the list.
boost::asio::awaitable<std::expected<cloud::DeviceListReply, CommandError>> SessionManager::list_devices(
    webshell::AsyncRuntime& runtime) {
  auto gate = co_await refresh_gate_.lock();
  auto grant = co_await valid_access_token(runtime, false, gate);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await runtime.run_blocking([&] { return cloud::list_devices(*cloud_, grant->token); });
}

// Authorises the removal with the manage token when one is given, otherwise with the session's own
// access token. The manage token path never calls valid_access_token, so it does not depend on
// obtaining a session token.
boost::asio::awaitable<std::expected<void, CommandError>> SessionManager::remove_device(
    webshell::AsyncRuntime& runtime, std::string device_id, std::optional<common::SecretString> manage_token) {
  auto gate = co_await refresh_gate_.lock();
  common::SecretString bearer;
  if (manage_token) {
    bearer = manage_token->copy();
  } else {
    auto grant = co_await valid_access_token(runtime, false, gate);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    // The token is moved out so that it outlives `grant`, whose scope ends with this branch,
    // before the blocking call uses `bearer`.
    bearer = std::move(grant->token);
  }
  co_return co_await runtime.run_blocking([&] { return cloud::remove_device(*cloud_, bearer, device_id); });
}

// The only request here sent without a bearer token. The body carries the saved device id instead,
// and a missing id ends the call before anything is sent.
boost::asio::awaitable<std::expected<cloud::SignupReply, CommandError>> SessionManager::signup(
    webshell::AsyncRuntime& runtime, std::string email, common::SecretString password,
    common::SecretString turnstile_token) {
  auto gate = co_await refresh_gate_.lock();
  auto device = require_saved_device_id();
  if (!device) co_return std::unexpected(std::move(device.error()));
  // The body is built once, before the blocking call, and is a SecretString because it contains
  // the password.
  const common::SecretString body = cloud::signup_body(email, password.view(), turnstile_token.view(), *device);
  co_return co_await runtime.run_blocking([&] { return cloud::signup(*cloud_, body); });
}

}  // namespace zelk::desktop::session
