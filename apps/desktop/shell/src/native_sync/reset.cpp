/*
 * Carries a committed sync reset from its arguments to a key setup request, checking along the way
 * that the session is still the one it began with. read_setup_arguments yields an intent;
 * prepare_reset ties it to a connection and a captured authority and has it confirmed;
 * initialize_native_reset sends the request and checks the reply against both. Cloud status
 * replies go through one parser, whether a reset is being confirmed or looked for. The state that
 * recurs is SyncAuthority, a snapshot taken once and compared with a fresh one after steps that
 * wait.
 */
#include "native_sync/reset.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "cloud/native.hpp"
#include "cloud/wire_values.hpp"
#include "net/https.hpp"
#include "session/manager.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
using commands::CommandError;
constexpr std::string_view kLogTarget = "zelk_desktop_lib::native_sync";

CommandError invalid(std::string_view message) {
  return CommandError{"validation_failed", std::string(message), 400, std::nullopt};
}

bool is_uuid(const json::Value& v) { return v.is_string() && cloud::is_wire_uuid(v.get_ref<const std::string&>()); }
// Both bounds are included. A string, a negative number or a fraction fails the type test first,
// so the conversion below does not alter the value.
bool is_int(const json::Value& v, std::uint64_t low, std::uint64_t high) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  return n >= low && n <= high;
}
bool is_text(const json::Value& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}
bool is_time(const json::Value& v) {
  return v.is_string() && cloud::is_wire_timestamp_text(v.get_ref<const std::string&>());
}
bool has_exactly(const json::Value& v, std::initializer_list<std::string_view> names) {
  // Equal size together with the presence of every name leaves no room for an extra member. This
  // holds as long as `names` repeats none.
  if (!v.is_object() || v.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return v.contains(std::string(n)); });
}
bool is_hex64(const json::Value& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  // Lower case only: the same digest written with "A" to "F" is refused.
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
constexpr std::string_view kRestoreWarningText = "previously_authorized_restore_may_finish";

bool is_restore_warning(const json::Value& v) {
  // Null means that there is no warning. One that is present must count at least 1 promotion,
  // whereas the override below may count 0.
  if (v.is_null()) return true;
  return has_exactly(v, {"unreconciled_promotions", "warning", "reconcile_before_use"}) &&
         is_int(v["unreconciled_promotions"], 1, kMaxSafeInteger) && is_text(v["warning"], kRestoreWarningText) &&
         v["reconcile_before_use"] == json::Value(true);
}
bool is_restore_override(const json::Value& v) {
  if (v.is_null()) return true;
  return has_exactly(v, {"view_id", "snapshot_sha256", "abandoned_promotions", "warning", "reconcile_before_use"}) &&
         is_uuid(v["view_id"]) && is_hex64(v["snapshot_sha256"]) &&
         is_int(v["abandoned_promotions"], 0, kMaxSafeInteger) && is_text(v["warning"], kRestoreWarningText) &&
         v["reconcile_before_use"] == json::Value(true);
}

// Wipes every string of a value when it goes.
struct WipedValue {
  json::Value value;
  ~WipedValue() { api::wipe_strings(value); }
};

// Callers take nullopt as a refusal or as nothing to offer; they do not tell the other states of
// the variant apart.
std::optional<session::PrincipalKnown> known(const session::EventsPrincipal& p) {
  if (const auto* k = std::get_if<session::PrincipalKnown>(&p)) return *k;
  return std::nullopt;
}

}  // namespace

// Accepts an object with exactly these members or an array of three in the order workspace, reset,
// generation, so [W, R, 7] gives the same intent as the named form. Only the type of the
// generation is checked: 0 passes here, and the caller refuses it with a message of its own.
std::optional<ResetInitIntent> read_reset_intent(const json::Value& value) {
  const json::Value* workspace = nullptr;
  const json::Value* reset = nullptr;
  const json::Value* generation = nullptr;
  if (value.is_object()) {
    if (!has_exactly(value, {"expected_workspace_id", "reset_id", "sync_generation"})) return std::nullopt;
    workspace = &value.at("expected_workspace_id");
    reset = &value.at("reset_id");
    generation = &value.at("sync_generation");
  } else if (value.is_array() && value.size() == 3) {
    workspace = &value.at(0);
    reset = &value.at(1);
    generation = &value.at(2);
  } else {
    return std::nullopt;
  }
  if (!is_uuid(*workspace) || !is_uuid(*reset) || !generation->is_number_unsigned()) return std::nullopt;
  return ResetInitIntent{workspace->get<std::string>(), reset->get<std::string>(), generation->get<std::uint64_t>()};
}

std::expected<std::optional<ResetInitIntent>, CommandError> read_setup_arguments(std::string_view args) {
  // Read member by member rather than as one loose value, which would keep only the last of two
  // members of one name.
  const auto shape_error = [] { return std::unexpected(invalid("invalid sync setup arguments")); };
  json::Reader reader(args);
  if (reader.peek() != json::Token::Object || !reader.begin_object()) return shape_error();
  std::optional<std::string_view> reset;
  while (true) {
    auto key = reader.next_key_view();
    if (!key) return shape_error();
    if (!*key) break;
    // Once `reset` is set, any further member ends in an error, so a repeated "reset" fails just
    // as an unknown name does.
    if (reset || **key != "reset") return shape_error();
    reader.peek();
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) return shape_error();
    // Only the raw text of the value is kept. It is parsed below with duplicates refused, which
    // extends the rule on repeated names to the members inside it.
    reset = args.substr(start, reader.offset() - start);
  }
  if (!reader.finish()) return shape_error();
  // {} is a valid call that asks for no reset. {"reset":null} is not the same: the member is
  // there, null is no intent, and the call is refused.
  if (!reset) return std::optional<ResetInitIntent>{};
  auto value = json::read_value(*reset, {}, /*refuse_duplicates=*/true);
  auto intent = value ? read_reset_intent(*value) : std::nullopt;
  if (!intent) return std::unexpected(invalid("invalid sync reset intent"));
  if (intent->sync_generation < 1 || intent->sync_generation > kMaxSafeInteger)
    return std::unexpected(invalid("invalid sync reset generation"));
  return std::optional<ResetInitIntent>(std::move(*intent));
}

std::expected<SyncAuthority, std::string> capture_authority(session::SessionManager& sessions,
                                                            std::uint64_t daemon_generation) {
  // The barrier is held for the whole capture, so no principal transition of the event stream
  // lands between the reads. A poisoned lock ends the program here as everywhere in it.
  auto barrier = sessions.identity_barrier()->lock();
  // A known principal, a vault delivered to this daemon generation and an unlocked vault are all
  // required. Each failure gives the same text, so a caller cannot tell which of them was missing.
  auto principal = known(sessions.events_principal());
  if (!principal) return std::unexpected(std::string(kAuthorityChanged));
  if (!sessions.vault_delivered_to(daemon_generation)) return std::unexpected(std::string(kAuthorityChanged));
  if (sessions.sync_vault().state().locked) return std::unexpected(std::string(kAuthorityChanged));
  // The session's own generation is a different number from the daemon's, and the snapshot records
  // both beside the principal.
  const auto generation = sessions.with_state([](const session::SessionState& s) { return s.generation; });
  return SyncAuthority{std::move(*principal), generation, daemon_generation};
}

bool is_workspace_owner(const std::vector<WorkspaceRole>& workspaces, const session::PrincipalKnown& principal) {
  // The role counts only in the principal's own workspace; an owner of some other workspace does
  // not pass. The text must be exactly "owner".
  return std::any_of(workspaces.begin(), workspaces.end(),
                     [&](const WorkspaceRole& w) { return w.id == principal.workspace_id && w.role == "owner"; });
}

std::expected<MeReply, std::string> read_me_reply(std::string_view body) {
  auto value = json::read_value(body);
  if (!value) return std::unexpected("account reply: " + value.error().text());
  WipedValue held{std::move(*value)};
  const json::Value& v = held.value;
  // The pointers returned lead into `held`, so they are good only while it lives. The reply copies
  // the strings before `held` wipes them on return.
  auto text_at = [](const json::Value& object, std::string_view key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(key));
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  // Further members are tolerated here, unlike in the reset status, where the member set must
  // match exactly.
  if (!v.is_object() || !v.contains("user") || !v.contains("device") || !v.contains("workspaces"))
    return std::unexpected(std::string("account reply lacks user, device or workspaces"));
  const auto* user = text_at(v["user"], "id");
  const auto* device = text_at(v["device"], "device_id");
  if (!user || !device || !v["workspaces"].is_array())
    return std::unexpected(std::string("account reply has no user id, device id or workspace list"));
  MeReply reply{*user, *device, {}};
  for (const auto& w : v["workspaces"]) {
    const auto* id = text_at(w, "id");
    const auto* role = text_at(w, "role");
    // One malformed entry refuses the whole reply rather than being left out. An empty list passes
    // here and fails later, when no owner role is found.
    if (!id || !role) return std::unexpected(std::string("account reply has a workspace without id or role"));
    reply.workspaces.push_back({*id, *role});
  }
  return reply;
}

std::expected<MeReply, std::string> get_me(const cloud::CloudClient& client, const common::SecretString& token) {
  // This blocks until the reply is in, which is why confirm_committed_reset calls it through
  // run_blocking instead of directly in the coroutine.
  auto reply = cloud::send_json(client, "GET", "/v1/me", nullptr, &token);
  if (!reply) return std::unexpected(reply.error().text());
  if (auto ok = cloud::check_status(*reply, "/v1/me"); !ok) return std::unexpected(ok.error().text());
  auto body = cloud::read_capped_body(*reply);
  if (!body) return std::unexpected(std::string("account reply unreadable"));
  return read_me_reply(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

bool is_production_origin(const cloud::CloudClient& client, std::string_view production) {
  // The client keeps its origin without the final "/"; the base URL is that followed by "/".
  const std::string base = client.origin + "/";
  // Parsing rules out an origin that hides credentials, a longer path, a query or a fragment. The
  // comparison that follows is of plain text, so `production` must end in "/" to match, and a
  // difference in letter case is a mismatch.
  auto url = net::parse_url(base);
  if (!url || url->user || url->password || url->path != "/" || url->query || url->fragment) return false;
  return base == production;
}

std::expected<void, std::string> parse_sync_reset_reply(std::span<const std::uint8_t> body,
                                                        const ResetInitIntent& intent) {
  // The strict parse only judges the body. The parse after it builds the value that the rules read
  // and that is wiped at the end.
  if (auto strict = cloud::parse_strict_json(body); !strict) return std::unexpected(strict.error());
  auto parsed = json::read_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) return std::unexpected(parsed.error().text());
  WipedValue held{std::move(*parsed)};
  const json::Value& s = held.value;
  auto fail = [](std::string_view rule) { return std::unexpected(std::string("reset status: ") + std::string(rule)); };
  // The member set is settled first because the lookups below assume that each name is present.
  // The same order is kept for the receipt.
  if (!has_exactly(s, {"reset_id", "workspace_id", "current_generation", "status", "waiting_leases",
                       "waiting_promotions", "restore_override_view", "expires_at", "restore_warning", "receipt",
                       "expected_generation"}))
    return fail("member set");
  if (!is_uuid(s["reset_id"]) || s["reset_id"] != intent.reset_id) return fail("reset_id");
  if (!is_uuid(s["workspace_id"]) || s["workspace_id"] != intent.expected_workspace_id) return fail("workspace_id");
  // is_int comes before the conversion, so a value of another type is refused instead of being
  // converted.
  if (!is_int(s["current_generation"], 1, kMaxSafeInteger) || s["current_generation"].get<std::uint64_t>() != intent.sync_generation)
    return fail("current_generation");
  if (!is_text(s["status"], "committed")) return fail("status");
  // With both bounds at 0 only the number 0 passes: a reset that still waits for leases or
  // promotions is not accepted.
  if (!is_int(s["waiting_leases"], 0, 0)) return fail("waiting_leases");
  if (!is_int(s["waiting_promotions"], 0, 0)) return fail("waiting_promotions");
  if (!s["restore_override_view"].is_null()) return fail("restore_override_view");
  if (!is_time(s["expires_at"])) return fail("expires_at");
  if (!is_restore_warning(s["restore_warning"])) return fail("restore_warning");
  const json::Value& r = s["receipt"];
  if (!has_exactly(r, {"reset_id", "workspace_id", "previous_generation", "sync_generation", "key_state", "cleanup",
                       "committed_at", "next_recovery_generation", "restore_override", "next_key_version"}))
    return fail("receipt member set");
  // Checked ahead of its place in the receipt because two rules further down calculate and compare
  // with it.
  if (!is_int(r["previous_generation"], 0, kMaxSafeInteger)) return fail("previous_generation");
  if (!is_uuid(r["reset_id"]) || r["reset_id"] != intent.reset_id) return fail("receipt reset_id");
  if (!is_uuid(r["workspace_id"]) || r["workspace_id"] != intent.expected_workspace_id)
    return fail("receipt workspace_id");
  const auto current = s["current_generation"].get<std::uint64_t>();
  // Ties the generations together. If the previous one is 4, the current one and the receipt's
  // must both be 5, and the expected generation below must be 4. A previous generation of 0 is
  // allowed and leads to 1.
  if (!is_int(r["sync_generation"], 1, kMaxSafeInteger) || r["sync_generation"].get<std::uint64_t>() != current ||
      current != r["previous_generation"].get<std::uint64_t>() + 1)
    return fail("receipt sync_generation");
  if (!is_int(s["expected_generation"], 0, kMaxSafeInteger) ||
      s["expected_generation"].get<std::uint64_t>() != r["previous_generation"].get<std::uint64_t>())
    return fail("expected_generation");
  // A receipt with any other key state is refused, so a reset is confirmed or offered only while
  // its keys are reported as not set up.
  if (!is_text(r["key_state"], "uninitialized")) return fail("key_state");
  if (!is_text(r["cleanup"], "queued")) return fail("cleanup");
  if (!is_time(r["committed_at"])) return fail("committed_at");
  // This value and next_key_version are held to their range alone and are not compared with the
  // intent or with the other generations.
  if (!is_int(r["next_recovery_generation"], 1, kMaxSafeInteger)) return fail("next_recovery_generation");
  if (!is_restore_override(r["restore_override"])) return fail("restore_override");
  if (!is_int(r["next_key_version"], 1, kMaxSafeInteger)) return fail("next_key_version");
  return {};
}

std::expected<void, std::string> get_sync_reset(const cloud::CloudClient& client, std::string_view production,
                                                const common::SecretString& token, const ResetInitIntent& intent) {
  // The origin is compared before anything is sent, so a client set to another origin does not
  // receive the token from this call.
  if (!is_production_origin(client, production))
    return std::unexpected("the cloud origin " + client.origin + " is not the production origin");
  // The ids go into the path unescaped. That relies on an intent whose ids have passed is_uuid, as
  // read_reset_intent requires.
  const std::string path =
      "/v1/workspaces/" + intent.expected_workspace_id + "/sync/reset?reset_id=" + intent.reset_id;
  auto reply = cloud::send_json(client, "GET", path, nullptr, &token);
  if (!reply) return std::unexpected(reply.error().text());
  if (reply->status != 200) return std::unexpected("reset status answered HTTP " + std::to_string(reply->status));
  auto body = cloud::read_capped_body(*reply);
  if (!body) return std::unexpected(std::string("reset status body over 65536 bytes or unreadable"));
  return parse_sync_reset_reply(*body, intent);  // the reply's buffer is wiped when it goes
}

std::expected<void, std::string> ensure_authority_unchanged(const ResetEnv& env, const SyncAuthority& held) {
  // The fresh snapshot is taken for the daemon generation of the held one. A capture that fails
  // counts as a change and passes on its own error.
  auto fresh = env.capture(held.daemon_generation);
  if (!fresh) return std::unexpected(fresh.error());
  if (!(*fresh == held)) return std::unexpected(std::string(kAuthorityChanged));
  return {};
}

std::expected<void, std::string> ensure_reset_context_current(const ResetEnv& env, const ResetContext& context) {
  // The connection is checked apart from the authority, so a replaced connection is reported as
  // such even when the session is the same.
  if (!env.connection_is_current(context.connection)) return std::unexpected(std::string(kConnectionChanged));
  return ensure_authority_unchanged(env, context.authority);
}

boost::asio::awaitable<std::expected<ResetContext, std::string>> prepare_reset(const ResetEnv& env,
                                                                              ResetInitIntent intent) {
  // The principal is read before the hand-over and again after it, because it may change while the
  // coroutine is suspended. Only then is the authority captured, for the epoch of the connection
  // just made. `env` is a reference used across these waits and must outlive the awaited call.
  auto first = known(env.principal());
  if (!first || first->workspace_id != intent.expected_workspace_id)
    co_return std::unexpected(std::string(kWorkspaceChanged));
  auto connection = co_await env.redeliver();
  if (!connection) co_return std::unexpected(connection.error());
  auto again = known(env.principal());
  if (!again || !(*again == *first)) co_return std::unexpected(std::string(kAuthorityChanged));
  auto authority = env.capture(connection->epoch);  // the generation the hand-over recorded
  if (!authority) co_return std::unexpected(authority.error());
  // One copy serves the recheck, the confirmation and the finished context, so all three refer to
  // the same snapshot.
  const SyncAuthority held = *authority;
  // A named closure: g++ 12 may destroy a closure made inside an awaited expression twice.
  std::function<std::expected<void, std::string>()> recheck = [&env, held] { return ensure_authority_unchanged(env, held); };
  auto confirmed = co_await env.confirm(held, intent, std::move(recheck));
  if (!confirmed) co_return std::unexpected(confirmed.error());
  ResetContext context{std::move(*connection), held, std::move(intent)};
  // The confirmation may have taken a while, so connection and authority are compared once more
  // before the context is handed out.
  if (auto current = ensure_reset_context_current(env, context); !current) co_return std::unexpected(current.error());
  co_return context;
}

boost::asio::awaitable<std::expected<SyncKeyState, std::string>> initialize_native_reset(const ResetEnv& env,
                                                                                        const ResetContext& context,
                                                                                        std::string_view code) {
  // Time may have passed since prepare_reset, so the context is checked again before the code is
  // sent. `env`, `context` and the text behind `code` are borrowed and must live until the awaited
  // call ends.
  if (auto current = ensure_reset_context_current(env, context); !current) co_return std::unexpected(current.error());
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/sync/keys/setup";
  request.body = json::Value{{"recovery_code", std::string(code)},
                             {"reset",
                              {{"expected_workspace_id", context.intent.expected_workspace_id},
                               {"reset_id", context.intent.reset_id},
                               {"sync_generation", context.intent.sync_generation}}}};
  auto reply = co_await env.send(context.connection, request);
  if (!reply) co_return std::unexpected(reply.error());
  // Comes before the status check, so a session that changed during the request is reported as
  // changed, whatever the daemon answered.
  if (auto current = ensure_reset_context_current(env, context); !current) co_return std::unexpected(current.error());
  if (reply->status != 200) co_return std::unexpected(std::string(kResetIncomplete));
  auto parsed = json::read_value(reply->body.view());
  // The shape is judged before the content. A malformed reply gives kInvalidResetReply, while a
  // well-formed one about another reset gives kInvalidResetBinding below.
  if (!parsed || !has_exactly(*parsed, {"key", "reset_id", "sync_generation"}) || !is_uuid((*parsed)["reset_id"]) ||
      !(*parsed)["sync_generation"].is_number_unsigned())
    co_return std::unexpected(std::string(kInvalidResetReply));
  // The key is turned back into text because SyncKeyState reads it from its serialized form.
  auto key = SyncKeyState::deserialize((*parsed)["key"].dump());
  if (!key) co_return std::unexpected(std::string(kInvalidResetReply));
  // Reset and generation are compared with the intent, the key's workspace with the principal.
  // prepare_reset has already required the intent to name that same workspace.
  if ((*parsed)["reset_id"] != context.intent.reset_id ||
      (*parsed)["sync_generation"].get<std::uint64_t>() != context.intent.sync_generation ||
      key->workspace_id != context.authority.principal.workspace_id)
    co_return std::unexpected(std::string(kInvalidResetBinding));
  co_return std::move(*key);
}

boost::asio::awaitable<std::expected<void, std::string>> confirm_committed_reset(
    ConfirmEnv env, const SyncAuthority& authority, const ResetInitIntent& intent,
    std::function<std::expected<void, std::string>()> recheck) {
  auto& sessions = *env.sessions;
  // Held from the first step to the last: no refresh may replace the token in between.
  auto gate = co_await sessions.refresh_gate().lock();
  // `recheck` runs after each wait that succeeded, four times in all, since the session can change
  // whenever the coroutine is suspended. Leaving one out would let a later step act for a
  // principal that is gone.
  if (auto same = recheck(); !same) co_return std::unexpected(same.error());
  if (authority.principal.workspace_id != intent.expected_workspace_id)
    co_return std::unexpected(std::string(kWorkspaceChanged));
  auto grant = co_await sessions.valid_access_token(*env.runtime, false, gate);
  if (!grant) {
    // The detailed cause goes to the log and the caller gets a fixed text; the two cloud requests
    // below follow the same pattern.
    common::log::warn(kLogTarget, "reset: no access token: " + grant.error().text());
    co_return std::unexpected(std::string(kAuthorizationUnavailable));
  }
  if (auto same = recheck(); !same) co_return std::unexpected(same.error());
  auto client = sessions.cloud();
  // The closures below hold only a pointer to the token. It stays valid because `grant` lives in
  // this coroutine until both blocking calls have returned.
  const common::SecretString* token = &grant->token;
  std::function<std::expected<MeReply, std::string>()> read_me = [client, token] { return native_sync::get_me(*client, *token); };
  auto me = co_await env.runtime->run_blocking(read_me);
  if (!me) {
    common::log::warn(kLogTarget, "reset: account read failed: " + me.error());
    co_return std::unexpected(std::string(kAuthorizationUnavailable));
  }
  if (auto same = recheck(); !same) co_return std::unexpected(same.error());
  // User and device must match as well as the role, so a reply about another account or device
  // cannot vouch for the held principal.
  if (me->user_id != authority.principal.user_id || me->device_id != authority.principal.device_id ||
      !is_workspace_owner(me->workspaces, authority.principal))
    co_return std::unexpected(std::string(kNotOwner));
  const std::string production = env.production_origin;
  std::function<std::expected<void, std::string>()> fetch = [client, token, production, intent] {
    return get_sync_reset(*client, production, *token, intent);
  };
  auto status = co_await env.runtime->run_blocking(fetch);
  if (!status) {
    common::log::warn(kLogTarget, "reset: " + status.error());
    co_return std::unexpected(std::string(kReceiptUnavailable));
  }
  if (auto same = recheck(); !same) co_return std::unexpected(same.error());
  co_return std::expected<void, std::string>{};  // the token is wiped with the grant
}

// Malformed, unfinished or foreign replies all give nullopt: the caller learns that there is
// nothing to offer, not why.
std::optional<ResetInitIntent> read_reset_offer(std::span<const std::uint8_t> body, std::string_view workspace_id) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = json::read_value(text);
  if (!parsed) return std::nullopt;
  WipedValue value{std::move(*parsed)};
  const auto& v = value.value;
  if (!v.is_object() || !v.contains("reset_id") || !v.contains("workspace_id") || !v.contains("current_generation"))
    return std::nullopt;
  // These checks allow the conversions below and tie the reply to the workspace that was asked
  // about.
  if (!is_uuid(v["reset_id"]) || !is_text(v["workspace_id"], workspace_id) ||
      !is_int(v["current_generation"], 1, kMaxSafeInteger))
    return std::nullopt;
  ResetInitIntent intent{std::string(workspace_id), v["reset_id"].get<std::string>(),
                         v["current_generation"].get<std::uint64_t>()};
  // Offered only when the whole status holds for that very reset, as the confirmation will read it.
  if (!parse_sync_reset_reply(body, intent)) return std::nullopt;
  return intent;
}

boost::asio::awaitable<std::expected<std::optional<ResetInitIntent>, std::string>> find_committed_reset(ConfirmEnv env) {
  using Found = std::expected<std::optional<ResetInitIntent>, std::string>;
  auto& sessions = *env.sessions;
  auto principal = known(sessions.events_principal());
  // Without a known principal there is no workspace to ask about, which is an empty answer and not
  // an error.
  if (!principal) co_return Found{std::nullopt};
  // The gate is held until the coroutine ends, so the token is not refreshed while the request
  // that uses it is running.
  auto gate = co_await sessions.refresh_gate().lock();
  auto grant = co_await sessions.valid_access_token(*env.runtime, false, gate);
  if (!grant) co_return std::unexpected(grant.error().text());
  auto client = sessions.cloud();
  const common::SecretString* token = &grant->token;
  // A copy of the id the request is made for, kept to be compared with the principal once the
  // reply is in.
  const std::string workspace = principal->workspace_id;
  std::function<Found()> fetch = [client, token, workspace]() -> Found {
    auto reply = cloud::send_json(*client, "GET", "/v1/workspaces/" + workspace + "/sync/reset", nullptr, token);
    if (!reply) return std::unexpected(reply.error().text());
    // No reset under way is the cloud's 404; any other refusal is worth a log line only.
    if (reply->status == 404) return Found{std::nullopt};
    if (reply->status != 200) return std::unexpected("reset status answered HTTP " + std::to_string(reply->status));
    auto body = cloud::read_capped_body(*reply);
    if (!body) return std::unexpected(std::string("reset status body over 65536 bytes or unreadable"));
    // A 200 whose status does not pass every rule, for instance with a lease still waiting,
    // becomes an empty answer instead of an error.
    return Found{read_reset_offer(*body, workspace)};
  };
  auto found = co_await env.runtime->run_blocking(fetch);
  // A workspace changed meanwhile makes the answer another workspace's: offer nothing.
  if (found && *found) {
    // Only the workspace is compared here, so a different user in the same workspace still gets
    // the offer. Empty answers and errors skip this check and are returned as they are.
    auto now = known(sessions.events_principal());
    if (!now || now->workspace_id != workspace) co_return Found{std::nullopt};
  }
  co_return found;
}

}  // namespace zelk::desktop::native_sync
