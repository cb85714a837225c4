/*
 * Runs the sync-key commands as coroutines that join native file dialogs, recovery files on disk
 * and requests to the daemon, all reached through CeremonyEnv. Commands that change something
 * await the hand-over lock first and keep its guard until they end, so dialogs and requests of two
 * commands do not interleave. Recovery codes travel from a file into a request body, and the
 * replies built here carry the key state, not the code. Lower steps report plain text, which small
 * helpers wrap into a CommandError. Setup and reset share one recovery-file routine and differ in
 * the request function given to it.
 */
#include "native_sync/ceremonies.hpp"

#include "native_sync/recovery_code.hpp"
#include "native_sync/reset_files.hpp"
#include "session/manager.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
using commands::CommandError;

constexpr std::string_view kLogTarget = "zelk_desktop_lib::native_sync";

CommandError error(std::string_view code, std::string message, std::uint16_t status) {
  return CommandError{std::string(code), std::move(message), status, std::nullopt};
}
CommandError rotation_error(std::string message) { return error(kRotationCodeFailed, std::move(message), 0); }
CommandError recovery_a(std::string message) { return error(kNativeRecoveryFailed, std::move(message), 500); }
CommandError setup_error(std::string message) { return error(kNativeSetupFailed, std::move(message), 0); }

// Reads the code of a current recovery file, opened for reading only and closed again.
std::expected<common::SecretString, std::string> read_current_code(const std::filesystem::path& path) {
  auto fd = open_recovery_file(path, false);
  // The error text passes through unchanged, because recover compares it with NOT_A_RECOVERY_CODE
  // to pick its error code.
  if (!fd) return std::unexpected(fd.error());
  return read_recovery_code(fd->get());
}

// Cancelling is a successful reply with the first member set, so the page can tell it from a
// failure.
SyncKeysReply cancelled() { return SyncKeysReply{true, std::nullopt, std::nullopt}; }
// Reuse is either true or absent: with_key(key) leaves the third member empty, with_key(key, true)
// fills it.
SyncKeysReply with_key(SyncKeyState key, bool reused = false) {
  return SyncKeysReply{false, std::move(key), reused ? std::optional<bool>(true) : std::nullopt};
}

// The daemon's answer to GET /v1/sync/keys: exactly {"key": state or null}.
CeremonyResult key_state_reply(const api::ApiResponse& reply) {
  const auto invalid = [] { return std::unexpected(error("internal", "daemon returned an invalid public sync-key state", 0)); };
  if (reply.status != 200) return invalid();
  auto parsed = json::read_value(reply.body.view());
  // The size test rejects extra members: {"key": null, "x": 1} has size 2 and is invalid. The
  // parse result must be tested first, since the later tests dereference it.
  if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains("key")) return invalid();
  const auto& key = (*parsed)["key"];
  if (key.is_null()) return SyncKeysReply{};
  // The member is written back to text because deserialize reads text; a key it rejects gets the
  // same error as a malformed reply.
  auto state = SyncKeyState::deserialize(key.dump());
  if (!state) return invalid();
  return with_key(std::move(*state));
}

}  // namespace

boost::asio::awaitable<CeremonyResult> rotation_code(CeremonyEnv env) {
  // The guard needs a name: as a temporary it would be released at the end of this statement,
  // before the dialog opens.
  auto lock = co_await env.hand_over_lock();
  auto chosen = co_await env.open_dialog();
  // The answer has two layers: an error text in the expected, then an empty optional for a cancel.
  // The double dereference below needs both tests.
  if (!chosen) co_return std::unexpected(rotation_error(chosen.error()));
  if (!*chosen) {
    env.publish();
    co_return cancelled();
  }
  auto code = read_current_code(**chosen);
  if (!code) co_return std::unexpected(rotation_error(code.error()));
  std::string path = "/v1/sync/keys/rotation-code";
  json::Value body{{"recovery_code", std::string(code->view())}};
  auto state = co_await env.post(std::move(path), std::move(body));
  if (!state) {
    // Only the daemon's own refusal says anything about the file; a daemon out of reach, a
    // vault it did not accept or a connection that changed keep their own words, so that a
    // good file is not thrown away for them.
    if (is_daemon_refusal(state.error())) co_return std::unexpected(rotation_error(std::string(kRotationRefused)));
    co_return std::unexpected(rotation_error(state.error().message));
  }
  env.publish();
  co_return with_key(std::move(*state));
}

// The order protects the user: the current file is read before a replacement is asked for, and the
// replacement is on disk before the daemon hears of it, so a lost answer leaves both codes in
// files.
boost::asio::awaitable<CeremonyResult> recover(CeremonyEnv env) {
  auto lock = co_await env.hand_over_lock();
  auto current_path = co_await env.open_dialog();
  if (!current_path) co_return std::unexpected(recovery_a(current_path.error()));
  if (!*current_path) {
    env.publish();
    co_return cancelled();
  }
  auto current = read_current_code(**current_path);
  if (!current) {
    // A file that holds no code gets its own error code and status 400, so the page can tell a
    // wrong choice from a failed read.
    if (current.error() == NOT_A_RECOVERY_CODE)
      co_return std::unexpected(error(kRecoveryNotAFile, std::string(NOT_A_RECOVERY_CODE), 400));
    co_return std::unexpected(recovery_a(current.error()));
  }
  auto replacement_path = co_await env.save_dialog();
  if (!replacement_path) co_return std::unexpected(recovery_a(replacement_path.error()));
  if (!*replacement_path) {
    env.publish();
    co_return cancelled();
  }
  // Refused before anything is generated or written. A copy of the current file under another name
  // passes this test and is caught by the code comparison after the install.
  if (same_file(**current_path, **replacement_path))
    co_return std::unexpected(error(kRecoverySameFile, std::string(kSameFileText), 400));
  auto fresh = generate_recovery_code(*env.random);
  if (!fresh) co_return std::unexpected(recovery_a(fresh.error()));
  // The result is the code the file now holds: the fresh one for a new file, or the earlier one if
  // the file already existed. The request must send this code, not fresh.
  auto replacement = install_recovery_file(**replacement_path, fresh->view(), *env.random, *env.file_ops);
  if (!replacement) co_return std::unexpected(recovery_a(replacement.error()));
  if (*replacement == *current)
    co_return std::unexpected(error(kRecoverySameFile, std::string(kSameFileText), 400));
  // Reuse is inferred from the codes: fresh F and installed F give false, while a file that
  // already held E gives true.
  const bool reused = !(*replacement == *fresh);
  std::string path = "/v1/sync/keys/recover";
  json::Value body{{"recovery_code", std::string(current->view())},
                   {"replacement_recovery_code", std::string(replacement->view())}};
  auto state = co_await env.post(std::move(path), std::move(body));
  if (!state) {
    // The general failure becomes advice to retry with the same files; that works because the
    // retry finds the replacement file, takes its code and sends the same pair. Other errors keep
    // their own code.
    if (state.error().code == kNativeRecoveryFailed) co_return std::unexpected(recovery_a(std::string(kRecoveryIncomplete)));
    co_return std::unexpected(std::move(state.error()));
  }
  env.publish();
  co_return with_key(std::move(*state), reused);
}

void lock_sync_locally(session::SessionManager& sessions) {
  // The vault is locked before the generation moves on. In the other order, something could take
  // the new generation while the vault was still open.
  sessions.sync_vault().lock_by_user();
  sessions.with_state([](session::SessionState& s) {
    ++s.generation;
    if (s.daemon_handover) s.daemon_handover->sync_ready = false;
  });
}

boost::asio::awaitable<CeremonyResult> lock_keys(CeremonyEnv env) {
  auto lock = co_await env.hand_over_lock();
  // The local lock holds whatever the daemon answers: it is never undone here.
  env.lock_locally();
  // Published before the daemon is contacted, so the local lock shows even if a step below fails.
  env.publish();
  auto connection = env.connection();
  if (!connection) co_return std::unexpected(error("internal", connection.error(), 0));
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/sync/keys/lock";
  request.body = json::Value::object();
  auto reply = co_await env.send(*connection, request);
  if (!reply) co_return std::unexpected(error("internal", std::string(kLockIncomplete), 0));
  // Success is exactly 204: a 200 also counts as incomplete, and its number goes into the text.
  if (reply->status != 204)
    co_return std::unexpected(error(
        "internal", "sync lock did not complete (HTTP " + std::to_string(reply->status) + "); retry the lock command", 0));
  co_return SyncKeysReply{};
}

boost::asio::awaitable<CeremonyResult> unlock_keys(CeremonyEnv env) {
  auto lock = co_await env.hand_over_lock();
  auto delivered = co_await env.redeliver();
  // Loading is allowed again whatever the daemon answered: the status says so either way.
  env.publish();
  if (!delivered) co_return std::unexpected(error(kUnlockFailed, delivered.error(), 0));
  co_return SyncKeysReply{};
}

boost::asio::awaitable<CeremonyResult> read_key_state(CeremonyEnv env) {
  auto connection = env.connection();
  if (!connection) co_return std::unexpected(error("internal", connection.error(), 0));
  api::ApiRequest request;
  request.method = "GET";
  request.path = "/v1/sync/keys";
  auto reply = co_await env.send(*connection, request);
  if (!reply) co_return std::unexpected(error("internal", reply.error(), 0));
  co_return key_state_reply(*reply);
}

// For a reset, reset and context must both be set; for a plain setup both are null. They and env
// are borrowed, so the caller keeps them alive until the awaited result is there.
boost::asio::awaitable<std::expected<NewFileOutcome, std::string>> with_new_recovery_file(
    const CeremonyEnv& env, RecoveryRequest request, const ResetEnv* reset, const ResetContext* context) {
  auto check = [&]() -> std::expected<void, std::string> {
    if (!reset) return {};
    return ensure_reset_context_current(*reset, *context);
  };
  if (auto current = check(); !current) co_return std::unexpected(current.error());
  auto chosen = co_await env.save_dialog();
  if (!chosen) co_return std::unexpected(chosen.error());
  // A cancel is reported before the next check, so it stays a cancel even if the reset went stale
  // while the dialog was open.
  if (!*chosen) co_return NewFileOutcome{true, std::nullopt, false};
  if (auto current = check(); !current) co_return std::unexpected(current.error());
  auto fresh = generate_recovery_code(*env.random);
  if (!fresh) co_return std::unexpected(fresh.error());
  // The last check before the disk is touched: a reset found stale here leaves no new recovery
  // file behind.
  if (auto current = check(); !current) co_return std::unexpected(current.error());
  auto code = install_recovery_file(**chosen, fresh->view(), *env.random, *env.file_ops);
  if (!code) co_return std::unexpected(code.error());
  const bool reused = !(*code == *fresh);
  fresh->clear();
  if (context) {
    // A reset exists to retire the old code: a file that was already there holds an earlier
    // code, unless an earlier attempt of this same reset made it. The reset notes the file it
    // makes before the daemon hears of it, since the daemon may take the code and the program
    // be gone before the answer comes.
    const std::string& reset_id = context->intent.reset_id;
    if (!reused) {
      // A missing store is an error here, so nothing is sent. In the reuse branch it counts as
      // "not made by this reset", so the existing file is refused.
      auto noted = env.reset_store ? remember_reset_file(*env.reset_store, reset_id, code->view())
                                   : std::expected<void, std::string>(std::unexpected(std::string("no device store")));
      if (!noted) {
        common::log::warn(kLogTarget, "sync key reset: the new recovery file is not noted (" + noted.error() + ")");
        co_return std::unexpected(std::string(kResetFileUnnoted));
      }
    } else {
      auto made = env.reset_store ? reset_made_file(*env.reset_store, reset_id, code->view())
                                  : std::expected<bool, std::string>(false);
      if (!made) {
        // The record cannot say whether this reset made the file, so the file may be the very
        // one whose code the daemon took: refused, but not called retired.
        common::log::warn(kLogTarget, "sync key reset: the record of the files it made cannot tell (" + made.error() + ")");
        co_return std::unexpected(std::string(kResetRecordUnreadable));
      }
      // A retry passes here: the first attempt made the file with code A and noted it, the second
      // finds A on record and sends A again.
      if (!*made) co_return std::unexpected(std::string(kRetiredCodeFile));
    }
  }
  if (auto current = check(); !current) co_return std::unexpected(current.error());
  auto state = co_await request(code->view());
  // The request's own text gives way to retry advice, since the file exists by now and choosing it
  // again sends the same code.
  if (!state) co_return std::unexpected(std::string(kSetupIncomplete));
  // Even a successful answer is turned into an error if the reset context stopped being current
  // while the request ran.
  if (auto current = check(); !current) co_return std::unexpected(current.error());
  co_return NewFileOutcome{false, std::move(*state), reused};
}

boost::asio::awaitable<CeremonyResult> setup_keys(CeremonyEnv env, std::string args) {
  auto intent = read_setup_arguments(args);
  if (!intent) co_return std::unexpected(std::move(intent.error()));
  auto lock = co_await env.hand_over_lock();
  std::optional<ResetEnv> reset;
  std::optional<ResetContext> context;
  // The intent is itself optional: empty means a plain setup, filled means a reset.
  if (*intent) {
    reset = env.reset();
    auto prepared = co_await prepare_reset(*reset, std::move(**intent));
    if (!prepared) co_return std::unexpected(setup_error(prepared.error()));
    context = std::move(*prepared);
  }
  // A coroutine lambda reads its captures through its closure, so the closure must outlive the
  // awaits inside it. The named object, and the callee's own copy of it, see to that; reset and
  // context are captured by reference and must stay in place too.
  RecoveryRequest request;
  if (context) {
    request = [&reset, &context](std::string_view code) -> boost::asio::awaitable<std::expected<SyncKeyState, std::string>> {
      co_return co_await initialize_native_reset(*reset, *context, code);
    };
  } else {
    request = [&env](std::string_view code) -> boost::asio::awaitable<std::expected<SyncKeyState, std::string>> {
      std::string path = "/v1/sync/keys/setup";
      json::Value body{{"recovery_code", std::string(code)}};
      auto state = co_await env.post(std::move(path), std::move(body));
      if (!state) co_return std::unexpected(state.error().message);
      co_return std::move(*state);
    };
  }
  auto outcome = co_await with_new_recovery_file(env, request, reset ? &*reset : nullptr, context ? &*context : nullptr);
  if (!outcome) co_return std::unexpected(setup_error(outcome.error()));
  env.publish();
  // The cancel test must precede the dereference of key, which a cancelled outcome leaves empty.
  if (outcome->cancelled) co_return cancelled();
  co_return with_key(std::move(*outcome->key), outcome->reused);
}

}  // namespace zelk::desktop::native_sync
