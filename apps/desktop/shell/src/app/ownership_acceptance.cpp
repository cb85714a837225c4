/*
 * Accepts a workspace ownership transfer in a fixed order: check the arguments, let the user
 * choose a recovery file, then take the hand-over lock and talk to the daemon. Under the lock it
 * re-delivers the sync vault, checks that shell and daemon are both on the expected workspace, and
 * looks for an earlier acceptance before posting a new one. The recovery code goes to the file
 * before the closing DELETE. All requests share one key derived from the token, which is what lets
 * a second run pick up where an earlier one stopped.
 */
#include "app/ownership_acceptance.hpp"

#include <array>
#include <variant>

#include "app/redeliver_sync_vault.hpp"
#include "commands/args.hpp"
#include "handover/app_context.hpp"
#include "ownership/acceptance.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::app {
namespace {

namespace json = common::json;
using commands::CommandError;

// Hashed in front of the token, so the key differs from a plain hash of the same token. Changing
// this text changes every derived key, and records stored under the old keys would no longer be
// found.
inline constexpr std::string_view kKeyLabel = "zelk/cli/ownership-acceptance/idempotency/v1";

CommandError error(std::string code, std::string message, std::uint16_t status = 0) {
  return CommandError{std::move(code), std::move(message), status, std::nullopt};
}

// Shared answer for each mismatch between the expected workspace and what the shell, the daemon or
// the acceptance record reports, and for a daemon state that can't be read.
CommandError workspace_changed() {
  return error("workspace.changed", "the current workspace changed before ownership acceptance", 409);
}

// Checks length and alphabet only and decodes nothing. At 6 bits a character, 43 characters carry
// 258 bits, enough for 32 bytes without padding; a trailing '=' is refused.
bool is_base64url_token(std::string_view token) {
  if (token.size() != 43) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A null acceptance pointer becomes a JSON null, as in {"cancelled":false,"acceptance":null}. The
// recovery code is left out of the reply on purpose of its shape: only the two ids are written.
std::string reply_text(bool cancelled, const ownership::AcceptanceReply* acceptance) {
  json::Writer writer;
  writer.begin_object().key("cancelled").boolean(cancelled).key("acceptance");
  if (acceptance) {
    writer.begin_object()
        .key("workspace_id")
        .string(acceptance->workspace_id)
        .key("owner_user_id")
        .string(acceptance->owner_user_id)
        .end_object();
  } else {
    writer.null();
  }
  writer.end_object();
  return std::string(writer.text());
}

// Steps 4 to 13, under the hand-over lock.
boost::asio::awaitable<std::expected<std::string, CommandError>> accept_locked(const AcceptanceEnv& env,
                                                                              const common::SecretString& token,
                                                                              const std::string& expected,
                                                                              const std::filesystem::path& file) {
  using Result = std::expected<std::string, CommandError>;
  // This needs the hand-over lock held by the caller. The connection it answers is used for every
  // later request, so they all go to the daemon that received the vault.
  auto connection = co_await env.redeliver();
  if (!connection) co_return Result(std::unexpected(error("team.ownership_acceptance_failed", connection.error())));
  auto status = co_await env.read_state(*connection);
  if (!status) co_return Result(std::unexpected(workspace_changed()));
  const auto shell = env.sessions->workspace_id();
  // Three conditions must hold: the shell has a workspace, it is the expected one, and the daemon
  // reports the same. The workspace may have changed while the dialog was open, so the test
  // belongs here, under the lock.
  if (!shell || *shell != expected || status->workspace_id != expected) co_return Result(std::unexpected(workspace_changed()));

  const std::string key = ownership_idempotency_key(token.bytes());
  const api::ApiClient& client = *env.api;
  daemon::Supervisor& supervisor = *env.supervisor;
  // Asking first makes a repeat harmless: if an earlier run got as far as an acceptance but not to
  // the closing DELETE, its record is reused and nothing is posted again.
  auto found = co_await ownership::get_acceptance(client, supervisor, key, *connection);
  if (!found) co_return Result(std::unexpected(std::move(found.error())));

  std::optional<ownership::AcceptanceReply> record;
  if (auto* existing = std::get_if<ownership::AcceptanceReply>(&*found)) {
    record = std::move(*existing);
  } else {
    // A conflict on the lookup doesn't end the command; the POST is still tried. Only when that
    // also fails with "ownership.conflict" is the acceptance withdrawn. A POST conflict without
    // the earlier one is returned as an ordinary error.
    const bool conflict = std::holds_alternative<ownership::Conflict>(*found);
    auto submitted = co_await ownership::post_acceptance(client, supervisor, key, std::string(token.view()), expected,
                                                         *connection);
    if (!submitted) {
      if (!(conflict && submitted.error().code == "ownership.conflict"))
        co_return Result(std::unexpected(std::move(submitted.error())));
      // Withdraw the pending acceptance. Nothing was installed in this command, so this DELETE can
      // only be read as a withdrawal: its recovery code was never handed to the user.
      auto withdrawn = co_await ownership::delete_acceptance(client, supervisor, key, *connection);
      if (!withdrawn) co_return Result(std::unexpected(std::move(withdrawn.error())));
      // A withdrawal counts as success with no acceptance: cancelled is false because the user did
      // not close the dialog.
      co_return Result(reply_text(false, nullptr));
    }
    record = std::move(*submitted);
  }

  // Tested before the file is touched, so a record for another workspace neither writes a recovery
  // file nor sends the DELETE.
  if (record->workspace_id != expected) co_return Result(std::unexpected(workspace_changed()));
  // The file first: the daemon finalises the acceptance only once the new code is saved.
  auto installed = native_sync::confirm_recovery_file(file, record->recovery_code.view(), *env.random, *env.file_ops);
  // The code is wiped whether or not the file was written; the two ids in the record are still
  // needed for the reply.
  record->recovery_code.clear();
  // Returning here skips the DELETE, so this command leaves the daemon's record in place and a
  // retry with the same token asks for it under the same key.
  if (!installed) co_return Result(std::unexpected(error("team.ownership_acceptance_failed", installed.error())));
  auto completed = co_await ownership::delete_acceptance(client, supervisor, key, *connection);
  if (!completed) co_return Result(std::unexpected(std::move(completed.error())));
  co_return Result(reply_text(false, &*record));
}

}  // namespace

// Deterministic: SHA-256 over label, zero byte and token, cut to the first 16 bytes and written as
// a UUID. The token is hashed as the bytes given, without base64url decoding.
std::string ownership_idempotency_key(std::span<const std::uint8_t> token) {
  common::Sha256 hash;
  hash.update(kKeyLabel);
  // The zero byte marks where the label ends, so no other split of label and token yields the same
  // input.
  const std::uint8_t separator = 0;
  hash.update(std::span<const std::uint8_t>(&separator, 1));
  hash.update(token);
  const auto digest = hash.finish();
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  // Sets the UUID version nibble to 4 and, two bytes on, the variant bits to binary 10. For
  // example 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 hex digits and 4 dashes, the
    // 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

AcceptanceEnv acceptance_env(const webshell::AppHandle& app) {
  const handover::Context ctx = handover::handover_context(app);
  AcceptanceEnv env;
  env.sessions = ctx.sessions;
  env.supervisor = ctx.supervisor;
  env.api = ctx.api;
  // The callbacks capture the app handle and the context by value, so they don't depend on the
  // caller's reference after this function returns.
  env.dialog = [app] { return native_sync::recovery_dialog_context(app); };
  env.redeliver = [app] { return redeliver_sync_vault(app); };
  env.read_state = [ctx](const daemon::DaemonConnection& connection) {
    return handover::read_daemon_session_state(ctx, connection);
  };
  return env;
}

boost::asio::awaitable<std::expected<std::string, CommandError>> team_accept_ownership(const AcceptanceEnv& env,
                                                                                      common::SecretString token,
                                                                                      std::string expected) {
  using Result = std::expected<std::string, CommandError>;
  if (!is_base64url_token(token.view()))
    co_return Result(std::unexpected(error("validation_failed", "token must be 43 base64url characters", 400)));
  if (!common::is_uuid_shaped_text(expected))
    co_return Result(std::unexpected(error("validation_failed", "expected_workspace_id must be a canonical UUID", 400)));

  // The dialog before the lock: a dialog left open blocks no hand-over.
  auto chosen = co_await native_sync::save_recovery_file_dialog(env.dialog());
  if (!chosen) co_return Result(std::unexpected(error("team.ownership_acceptance_failed", chosen.error())));
  // An inner empty optional means the user chose no file. It ends the command as a success with
  // cancelled true, before any lock or daemon request.
  if (!*chosen) co_return Result(reply_text(true, nullptr));

  // Declared outside the block so that the lock is released before the result is returned.
  Result result;
  {
    auto lock = co_await env.sessions->handover_lock().lock();
    result = co_await accept_locked(env, token, expected, **chosen);
  }
  token.clear();
  co_return result;
}

void register_ownership_commands(commands::CommandTable& commands) {
  commands.add_task("team_accept_ownership", {commands::text_arg("token"), commands::text_arg("expectedWorkspaceId")},
      [](webshell::AppHandle app, webshell::Invocation call,
                                                webshell::Responder reply) -> boost::asio::awaitable<void> {
    commands::Args args(call);
    auto token = args.required<common::SecretString>("token");
    if (!token) co_return reply.reject(token.error());
    auto expected = args.required<std::string>("expectedWorkspaceId");
    if (!expected) co_return reply.reject(expected.error());
    // The environment is passed on by reference and must live in this coroutine's frame until the
    // command has finished.
    const AcceptanceEnv env = acceptance_env(app);
    auto result = co_await team_accept_ownership(env, std::move(*token), std::move(*expected));
    if (!result) co_return reply.reject_value(result.error().serialize());
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(*result)));
  });
}

}  // namespace zelk::desktop::app
