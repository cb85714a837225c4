/*
 * Drives one browser sign-in attempt from creating a cloud transaction to installing the session.
 * run_browser_flow dispatches on the step stored in the shared SigninFile: create_phase gets the
 * transaction and opens the browser, poll_phase waits for approval, and redeem_phase fetches the
 * grant and passes it to install. The record is written to disk before the flow moves to the next
 * step. Signin::is_current returns a stop once the attempt is out of date and nothing while it is
 * current, and it is asked again around the awaits because a cancellation can arrive while the
 * coroutine is suspended.
 */
#include "signin/flow.hpp"

#include "config/build_settings.hpp"
#include "native_transport/transport.hpp"
#include "session/manager.hpp"
#include "signin/state.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::signin {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using cloud::NativeErrorCode;

void warn(std::string_view line) { log::warn(kLogTarget, line); }

// DeviceParts holds the identity by pointer, so each cloud request gets its own copy of the pair.
cloud::DeviceKeys keys_of(const DeviceParts& parts) { return parts.identity->keys.copy(); }

// The written record is kept only while the attempt is current: a cancellation or a newer attempt
// that came while the write was under way must not find this attempt's record afterwards.
bool written_for_current(Signin& signin, std::uint64_t attempt, const SigninFile& record,
                         session::SessionManager& sessions, webshell::AsyncRuntime& runtime) {
  // An empty result means the attempt is still current, so the record may stay.
  if (!signin.is_current(attempt)) return true;
  remove_signin_file(sessions.store());
  // The cancel runs as a separate task that can outlive this call and the record, so the install
  // id and the transaction are copied into it.
  if (record.transaction)
    runtime.spawn(cancel_transaction(signin.transport(), sessions, std::string(record.install_id.view()),
                                     record.transaction->copy()));
  return false;
}

// Returns nothing on success and a ready stop on failure, so a phase can end at once when its step
// could not be saved.
std::optional<Stop> write_record(const SigninFile& record, session::SessionManager& sessions) {
  if (record.write(sessions.store())) return std::nullopt;
  warn("step=signin_file result=write_failed");
  return stop_with(BrowserAuthProblem::unavailable);
}

// Used by install to tell refusals that may pass by themselves from those where another try is
// pointless.
bool is_transient_install_error(NativeErrorCode code) {
  return code == NativeErrorCode::busy || code == NativeErrorCode::unavailable;
}

}  // namespace

std::string_view debug_name(DevicePartsFailure failure) noexcept {
  switch (failure) {
    case DevicePartsFailure::Unavailable: return "Unavailable";
    case DevicePartsFailure::Busy: return "Busy";
    case DevicePartsFailure::Unauthorized: return "Unauthorized";
    case DevicePartsFailure::DeviceKeyConflict: return "DeviceKeyConflict";
  }
  // Reached only by a value outside the enum, because each enumerator returns in the switch above.
  return "Unavailable";
}

// Collects what a cloud request needs, and refuses unless the files on disk, the identity in
// memory and the known account all agree. The phases call it again on every try, so a change made
// between two tries is noticed before the next request goes out.
std::expected<DeviceParts, DevicePartsFailure> device_parts(session::SessionManager& sessions) {
  auto established = sessions.device_id();
  if (!established || !*established) return std::unexpected(DevicePartsFailure::Unavailable);
  const device::DeviceIdentity& identity = **established;
  // The files are read afresh and compared with memory. get_if gives null for every outcome other
  // than a pin, so a missing or unreadable file counts as a conflict just like a differing one.
  // The keys below are treated the same way.
  auto pin = device::load_pin(sessions.store().folder);
  const auto* p = std::get_if<device::DevicePin>(&pin);
  if (!p || p->device_id != identity.device_id || p->hw_hash != identity.hw_hash)
    return std::unexpected(DevicePartsFailure::DeviceKeyConflict);
  auto keys = device::load_keys(sessions.store().folder);
  const auto* k = std::get_if<device::DeviceKeys>(&keys);
  if (!k || k->verifying_key != identity.keys.verifying_key || k->kx_public != identity.keys.kx_public)
    return std::unexpected(DevicePartsFailure::DeviceKeyConflict);
  // The out-of-step check comes first, and the state lock is taken only if it is false. Any
  // pending sign-out, removal, rebind or switch then blocks the sign-in as Busy.
  const bool busy = sessions.file_out_of_step() || sessions.with_state([](const session::SessionState& s) {
    return s.local_sign_out_pending || s.daemon_logout_owed || s.device_removed || s.removed ||
           (s.session && (s.session->workspace_rebind_pending || s.session->workspace_switch_pending ||
                          s.session->principal_pending));
  });
  if (busy) return std::unexpected(DevicePartsFailure::Busy);
  DeviceParts parts{&identity, sessions.cloud(), sessions.store(), std::string(sessions.version()), std::nullopt};
  const session::EventsPrincipal principal = sessions.events_principal();
  // Without a signed-in account there is nothing to hold the new sign-in to, so expected_account
  // stays empty.
  if (std::holds_alternative<session::PrincipalSignedOut>(principal)) return parts;
  if (const auto* u = std::get_if<session::PrincipalUnavailable>(&principal)) {
    return std::unexpected(u->reason == session::PrincipalUnavailable::Reason::pending
                               ? DevicePartsFailure::Busy
                               : DevicePartsFailure::Unauthorized);
  }
  const auto& known = std::get<session::PrincipalKnown>(principal);
  // A known account has to belong to this device id and signing key. The key is compared in its
  // base64 form, the form the principal stores.
  if (known.device_id != identity.device_id ||
      known.device_sign_pub != common::base64_encode(identity.keys.verifying_key))
    return std::unexpected(DevicePartsFailure::DeviceKeyConflict);
  parts.expected_account = known.user_id;
  return parts;
}

// Checks each local value before wrapping it in its wire type. Problems with the id, the hardware
// hash or the keys come back as key_conflict, and a version that does not parse as
// invalid_request, so a bad value ends the try before anything is sent.
std::expected<cloud::NativeTargetDevice, NativeErrorCode> device_record(const DeviceParts& parts) {
  const device::DeviceIdentity& id = *parts.identity;
  if (!check_device_id(id.device_id) || !parse_hex64(id.hw_hash)) return std::unexpected(NativeErrorCode::key_conflict);
  auto kx = cloud::kx_pub_base64(id.keys);
  if (!kx) return std::unexpected(NativeErrorCode::key_conflict);
  if (!parse_app_version(parts.version)) return std::unexpected(NativeErrorCode::invalid_request);
  cloud::NativeTargetDevice r;
  r.device_id = cloud::Base32Id(id.device_id);
  r.sign_pub = cloud::WirePublicKey(cloud::sign_pub_base64(id.keys));
  r.kx_pub = cloud::WirePublicKey(*kx);
  r.hw_hash = cloud::HwHash(id.hw_hash);
  r.platform = cloud::NativePlatform::linux;
  r.app_version = cloud::AppVersionText(parts.version);
  r.kx_guard.set = true;
  // The encoded keys are checked once more in the exact text that would be sent.
  if (!cloud::is_wire_public_key(r.sign_pub.view()) || !cloud::is_wire_public_key(r.kx_pub.view()))
    return std::unexpected(NativeErrorCode::key_conflict);
  return r;
}

// Turns the host name into a display name in four steps: drop control characters, trim, cut to 120
// code points, trim again. "lab\n-pc" becomes "lab-pc". A missing host name starts as an empty
// string, and a result that is not printable text is replaced by the fallback.
std::string device_name(const std::optional<std::string>& host_name) {
  constexpr std::string_view fallback = "Zelk on Linux";
  const std::string source = host_name ? common::to_utf8_lossy(*host_name) : std::string();
  std::string kept;
  for (std::string_view rest = source; !rest.empty();) {
    const auto step = common::decode_utf8_step(rest);
    const char32_t c = step.value;
    // Drops the control ranges below 0x20 and from 0x7F to 0x9F; other code points are encoded
    // again unchanged.
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) common::append_utf8(kept, c);
    rest.remove_prefix(step.length);
  }
  std::string_view trimmed = common::trim_white_space(kept);
  std::string cut;
  std::size_t count = 0;
  // Counts code points and copies whole sequences, so a character is not split: 120 letters of two
  // bytes each keep 240 bytes.
  for (std::string_view rest = trimmed; !rest.empty() && count < 120; ++count) {
    const auto step = common::decode_utf8_step(rest);
    cut.append(rest.substr(0, step.length));
    rest.remove_prefix(step.length);
  }
  // The cut can end in a space. With 119 letters, a space and more text, the first 120 code points
  // end in that space, and this trim leaves the 119 letters.
  std::string name(common::trim_white_space(cut));
  if (!cloud::is_printable_text_view(name)) return std::string(fallback);
  return name;
}

std::string authorize_address() { return std::string(config::build::account_web_origin) + "/account/authorize"; }

std::string browser_address(std::string_view user_code) {
  // The code travels in the fragment, which browsers do not send to the server as part of the
  // request.
  return authorize_address() + "#code=" + std::string(user_code);
}

// Gathers the fields that polling and redeeming share. A record without a transaction ends the
// flow here, so the callers can use the transaction once this has succeeded.
std::expected<PollFields, Stop> transaction_request(session::SessionManager& sessions, const SigninFile& record) {
  if (!record.transaction) return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
  auto parts = device_parts(sessions);
  if (!parts) return std::unexpected(stop_with(BrowserAuthProblem::unavailable));
  return PollFields{std::string(record.transaction->transaction_id.view()), std::string(record.install_id.view()),
                    parts->identity->device_id, common::SecretString(record.transaction->transaction_code.view())};
}

// Carries the user code and the bare address as separate fields; only browser_address joins the
// two.
StatusUpdate awaiting_browser_update(const Transaction& transaction) {
  return StatusUpdate{std::string(transaction.user_code.view()), authorize_address(),
                      std::string(transaction.expires_at.view()), SigninStage::awaiting_browser, std::nullopt};
}

// --- the phases ----------------------------------------------------------------------------------

namespace {

// What a phase hands back to the top of the loop: go on with the record's (new) step, or end.
using PhaseResult = std::optional<FlowOutcome>;

// Callers must handle RetryNow before this call. It is neither a stop nor a key conflict, and
// std::get would throw on it.
FlowOutcome from_decision(RetryDecision decision) {
  if (auto* stop = std::get_if<Stop>(&decision)) return *stop;
  return std::get<KxConflict>(std::move(decision));
}

asio::awaitable<PhaseResult> create_phase(Signin& signin, session::SessionManager& sessions,
                                          webshell::AsyncRuntime& runtime, std::uint64_t attempt,
                                          SigninFile& record) {
  auto& transport = signin.transport();
  // Created once outside the loop, so its attempt count covers all tries of this phase.
  RetryPolicy policy = RetryPolicy::create(static_cast<std::int64_t>(transport.now_ms()));
  for (;;) {
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    ++policy.attempts;
    auto parts = device_parts(sessions);
    if (!parts) {
      warn("step=create result=parts_" + std::string(debug_name(parts.error())));
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    auto device = device_record(*parts);
    if (!device) {
      warn("step=create result=" + std::string(cloud::to_string(device.error())));
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    cloud::NativeCreateRequest request;
    // The request id comes from the record and not from a fresh draw, so a repeat after a lost
    // reply carries the same id as the first try.
    request.request_id = std::string(record.request_id.view());
    request.install_id = std::string(record.install_id.view());
    request.device = std::move(*device);
    request.device_name = device_name(transport.host_name());
    // If an account is already known, the new sign-in is tied to it; an id that is not a valid
    // UUID ends the flow instead of being left out.
    if (parts->expected_account) {
      auto account = parse_uuid_v4(*parts->expected_account);
      if (!account) co_return stop_with(BrowserAuthProblem::unavailable);
      request.expected_account_id = std::move(*account);
    }
    auto created = co_await transport.create_transaction(parts->cloud, keys_of(*parts), std::move(request));
    if (!created) {
      auto decision = co_await retry_after_failure(signin, policy, StepKind::create, created.error(), attempt);
      if (std::holds_alternative<RetryNow>(decision)) continue;
      co_return from_decision(std::move(decision));
    }
    log_success(policy);
    Transaction transaction{std::move(created->transaction_id), std::move(created->transaction_code),
                            std::move(created->user_code), cloud::AnyText(created->expires_at.view())};
    // The reply may come after a cancellation: then nobody will show this transaction's code, so
    // it is cancelled in the cloud and nothing of it is kept.
    if (signin.is_current(attempt)) {
      runtime.spawn(cancel_transaction(transport, sessions, std::string(record.install_id.view()),
                                       std::move(transaction)));
      co_return superseded_stop();
    }
    // The order matters: the record is saved with step wait before the code is published, so a
    // code that is shown belongs to a transaction already on disk.
    record.transaction = std::move(transaction);
    record.set_step(SigninStep::wait);
    if (auto stop = write_record(record, sessions)) co_return *stop;
    if (!written_for_current(signin, attempt, record, sessions, runtime)) co_return superseded_stop();
    signin.publish_if_current(attempt, awaiting_browser_update(*record.transaction));
    // The launcher may take its time: it runs on the blocking pool, and the attempt is checked
    // once more right before it, so a cancelled attempt never opens the browser.
    if (signin.is_current(attempt)) co_return superseded_stop();
    const std::string address = browser_address(record.transaction->user_code.view());
    // The lambda borrows address and transport. Both outlive the call, because this coroutine
    // stays suspended until the launcher returns.
    const bool opened = co_await runtime.run_blocking([&transport, &address] { return transport.open_browser(address); });
    if (!opened) {
      warn("step=open_browser result=failed");
      // A launcher that fails does not end the flow: the code and address were published above,
      // and polling goes on as usual.
      signin.note_browser_failed(attempt);
    }
    co_return std::nullopt;
  }
}

asio::awaitable<PhaseResult> poll_phase(Signin& signin, session::SessionManager& sessions,
                                        webshell::AsyncRuntime& runtime, std::uint64_t attempt, SigninFile& record) {
  auto& transport = signin.transport();
  RetryPolicy policy = RetryPolicy::poll(record.deadline_ms);
  // Published here as well as in create_phase, because a record that already stands at wait enters
  // the flow at this phase.
  if (record.transaction) signin.publish_if_current(attempt, awaiting_browser_update(*record.transaction));
  bool offline = false;
  for (;;) {
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    const auto now = static_cast<std::int64_t>(transport.now_ms());
    // Either limit ends the phase, and reaching it counts: with deadline_ms at 600000, a clock of
    // 600000 already stops. The problem shown is offline if the last try failed for that reason,
    // otherwise timed_out.
    if (policy.attempts >= policy.max_attempts || now >= record.deadline_ms) {
      log_failure(policy, "deadline", std::nullopt);
      co_return stop_with(offline ? BrowserAuthProblem::offline : BrowserAuthProblem::timed_out);
    }
    ++policy.attempts;
    auto fields = transaction_request(sessions, record);
    if (!fields) co_return fields.error();
    auto parts = device_parts(sessions);
    if (!parts) {
      warn("step=poll result=parts_" + std::string(debug_name(parts.error())));
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    cloud::NativePollRequest request{std::move(fields->transaction_id), std::move(fields->install_id),
                                     std::move(fields->device_id), std::move(fields->transaction_code)};
    auto polled = co_await transport.poll_transaction(parts->cloud, keys_of(*parts), std::move(request));
    if (!polled) {
      auto decision = co_await retry_after_failure(signin, policy, StepKind::poll, polled.error(), attempt);
      if (auto* again = std::get_if<RetryNow>(&decision)) {
        // Follows the latest failure only, so an offline spell followed by another kind of error
        // ends as timed_out.
        offline = again->problem == BrowserAuthProblem::offline;
        continue;
      }
      co_return from_decision(std::move(decision));
    }
    // Any reply ends the run of failures. attempts is left alone, so the overall limit still
    // holds.
    policy.failures = 0;
    log_success(policy);
    offline = false;
    switch (polled->state()) {
      case cloud::TransactionStatus::Pending:
      // An unknown status is treated like pending: wait 2000 ms and ask again until the limits at
      // the top of the loop apply.
      case cloud::TransactionStatus::Unknown:
        if (auto stop = co_await wait_or_wake(signin, attempt, 2000)) co_return *stop;
        continue;
      case cloud::TransactionStatus::Approved:
      // Redeemed leads to the same step as Approved, so the redeem request is sent with the
      // redemption id kept in the record.
      case cloud::TransactionStatus::Redeemed: {
        if (auto stop = signin.is_current(attempt)) co_return *stop;
        record.set_step(SigninStep::redeem);
        // The time of approval is saved because redeem_phase derives its budget from it, also when
        // it starts later from a stored record.
        record.approved_ms = static_cast<std::int64_t>(transport.now_ms());
        if (auto stop = write_record(record, sessions)) co_return *stop;
        if (!written_for_current(signin, attempt, record, sessions, runtime)) co_return superseded_stop();
        signin.publish_if_current(attempt, StatusUpdate{std::nullopt, std::nullopt, std::nullopt,
                                                        SigninStage::finishing, std::nullopt});
        co_return std::nullopt;
      }
      case cloud::TransactionStatus::Denied:
      case cloud::TransactionStatus::Cancelled:
        warn(std::string("step=poll result=ended_") +
             (polled->state() == cloud::TransactionStatus::Denied ? "Denied" : "Cancelled"));
        co_return stop_with(BrowserAuthProblem::cancelled);
      case cloud::TransactionStatus::Expired:
        warn("step=poll result=expired");
        co_return stop_with(BrowserAuthProblem::timed_out);
    }
  }
}

asio::awaitable<FlowOutcome> install(Signin& signin, session::SessionManager& sessions, webshell::AsyncRuntime& runtime,
                                     std::uint64_t attempt, SigninFile& record, const cloud::NativeRedeemReplyV2& reply,
                                     std::int64_t budget_deadline) {
  auto& transport = signin.transport();
  // A hand-over or a refresh holding the store can make the install answer busy or unavailable
  // for a moment: the session is redeemed already, so it is tried again within the redeem budget
  // rather than thrown away.
  RetryPolicy policy = RetryPolicy::redeem(0, 0);
  policy.step = "install";
  policy.max_attempts = 10;
  policy.deadline = budget_deadline;
  for (;;) {
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    ++policy.attempts;
    auto parts = device_parts(sessions);
    if (!parts) co_return stop_with(BrowserAuthProblem::unavailable);
    auto device = device_record(*parts);
    if (!device) co_return stop_with(BrowserAuthProblem::unavailable);
    // Each install try gets a new operation id, whereas the transaction and redemption ids stay
    // the same throughout.
    auto op_id = new_uuid_v4();
    if (!op_id) co_return stop_with(BrowserAuthProblem::unavailable);
    std::optional<NativeErrorCode> refused;
    // An empty refused would otherwise mean two things, installed and not attempted; this flag
    // separates them.
    bool tried = false;
    {
      // Hand-over lock first, then refresh gate, the same order as adopt_daemon_keys; taking them
      // the other way round could deadlock. Both are released at the end of this block, before the
      // waits and the refresh below.
      auto handover = co_await sessions.handover_lock().lock();
      auto gate = co_await sessions.refresh_gate().lock();
      if (!signin.is_current(attempt)) {
        tried = true;
        refused = sessions.install_session(reply.grant, *device,
                                           common::SecretString(record.transaction->transaction_id.view()),
                                           common::SecretString(record.redemption_id.view()),
                                           session::Handover{cloud::WireUuid(*op_id), std::nullopt});
      }
    }
    // Wiped right after the block, before the returns that follow, so each outcome of the try
    // passes through it.
    common::secure_zero(op_id->data(), op_id->size());
    // A cancellation that came while the locks were awaited wins; one that came after the
    // session was installed is too late to undo it.
    if (!tried) co_return superseded_stop();
    if (!refused) {
      // The record is removed only once the session is installed. The result of the refresh is
      // ignored, because the sign-in has succeeded either way.
      remove_signin_file(sessions.store());
      (void)co_await sessions.refresh(runtime);
      co_return SignedIn{};
    }
    const std::string label(cloud::to_string(*refused));
    std::optional<std::uint64_t> wait;
    if (is_transient_install_error(*refused) && policy.attempts < policy.max_attempts) {
      policy.add_failure();
      const std::uint64_t delay = policy.delay();
      // A delay that would reach the deadline is not started: at time 9000 with a delay of 1500
      // and a deadline of 10000, 10500 is past it and the flow stops now. The wide signed type
      // keeps the sum from wrapping and the comparison from mixing signed and unsigned values.
      if (static_cast<__int128>(transport.now_ms()) + delay < policy.deadline) wait = delay;
    }
    if (!wait) {
      warn("step=install result=" + label);
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    log_failure(policy, label, wait);
    if (auto stop = co_await wait_or_wake(signin, attempt, *wait)) co_return *stop;
  }
}

// Exchanges the approved transaction for a grant within a budget that survives a restart, since
// the approval time and the attempts used both come from the record.
asio::awaitable<FlowOutcome> redeem_phase(Signin& signin, session::SessionManager& sessions,
                                          webshell::AsyncRuntime& runtime, std::uint64_t attempt, SigninFile& record) {
  auto& transport = signin.transport();
  const std::int64_t approved = record.approved_ms.value_or(static_cast<std::int64_t>(transport.now_ms()));
  RetryPolicy policy = RetryPolicy::redeem(approved, record.redeem_attempts);
  for (;;) {
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    const auto now = static_cast<std::int64_t>(transport.now_ms());
    if (policy.attempts >= policy.max_attempts || now >= policy.deadline) {
      log_failure(policy, "budget", std::nullopt);
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    ++policy.attempts;
    record.redeem_attempts = policy.attempts;
    // The count is saved before the request goes out, so a try interrupted by a crash is still
    // counted. With 3 attempts stored, the next run starts at 3 and writes 4 before it sends.
    if (auto stop = write_record(record, sessions)) co_return *stop;
    if (!written_for_current(signin, attempt, record, sessions, runtime)) co_return superseded_stop();
    auto fields = transaction_request(sessions, record);
    if (!fields) co_return fields.error();
    auto parts = device_parts(sessions);
    if (!parts) {
      warn("step=redeem result=parts_" + std::string(debug_name(parts.error())));
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    cloud::NativeRedeemRequest request{std::move(fields->transaction_id), std::move(fields->install_id),
                                       std::move(fields->device_id), std::move(fields->transaction_code),
                                       std::string(record.redemption_id.view())};
    auto redeemed = co_await transport.redeem_transaction(parts->cloud, keys_of(*parts), std::move(request));
    if (!redeemed) {
      auto decision = co_await retry_after_failure(signin, policy, StepKind::redeem, redeemed.error(), attempt);
      if (std::holds_alternative<RetryNow>(decision)) continue;
      co_return from_decision(std::move(decision));
    }
    log_success(policy);
    // The remaining time is handed on, so redeeming and installing share one deadline.
    co_return co_await install(signin, sessions, runtime, attempt, record, *redeemed, policy.deadline);
  }
}

}  // namespace

// Runs the phases until one yields an outcome. create_phase and poll_phase return nothing after
// moving the record to its next step, and the loop then dispatches again; the redeem step always
// ends the flow. A record loaded with step wait therefore skips creation.
asio::awaitable<FlowOutcome> run_browser_flow(Signin& signin, session::SessionManager& sessions,
                                              webshell::AsyncRuntime& runtime, std::uint64_t attempt,
                                              SigninFile& record) {
  for (;;) {
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    PhaseResult ended;
    switch (record.current_step()) {
      case SigninStep::create: ended = co_await create_phase(signin, sessions, runtime, attempt, record); break;
      case SigninStep::wait: ended = co_await poll_phase(signin, sessions, runtime, attempt, record); break;
      case SigninStep::redeem: co_return co_await redeem_phase(signin, sessions, runtime, attempt, record);
    }
    if (ended) co_return std::move(*ended);
  }
}

// Takes the install id and the transaction by value because it is spawned as a task of its own.
// The empty device id makes cancel_in_cloud use the current one.
asio::awaitable<void> cancel_transaction(native_transport::NativeTransport& transport,
                                         session::SessionManager& sessions, std::string install_id,
                                         Transaction transaction) {
  CloudCancel what{std::move(install_id), std::nullopt, std::string(transaction.transaction_id.view()),
                   common::SecretString(transaction.transaction_code.view()), false};
  co_await cancel_in_cloud(transport, sessions, std::move(what),
                           RetryPolicy::cancel(static_cast<std::int64_t>(transport.now_ms())));
}

asio::awaitable<void> cancel_in_cloud(native_transport::NativeTransport& transport, session::SessionManager& sessions,
                                      CloudCancel what, RetryPolicy policy) {
  // One id is drawn for the whole loop, so every retry repeats the same cancel request and does
  // not look like a new one.
  auto cancel_id = new_uuid_v4();
  if (!cancel_id) co_return;
  for (;;) {
    ++policy.attempts;
    auto parts = device_parts(sessions);
    // If the identity cannot be used, the cancel is given up quietly; no caller gets a result from
    // this function.
    if (!parts || !check_device_id(parts->identity->device_id)) break;
    // The request is moved into the call, so the next round has to build it again from what, which
    // stays intact.
    cloud::NativeCancelRequest request{what.transaction_id, what.install_id,
                                       what.device_id.value_or(parts->identity->device_id),
                                       common::SecretString(what.transaction_code.view()), *cancel_id};
    auto cancelled =
        co_await transport.cancel_transaction(parts->cloud, keys_of(*parts), std::move(request), what.legacy);
    if (cancelled) {
      log_success(policy);
      break;
    }
    if (!co_await plain_retry(transport, policy, StepKind::cancel, cancelled.error())) break;
  }
  // Every break above leads here, so the id is wiped after success as well as after giving up.
  common::secure_zero(cancel_id->data(), cancel_id->size());
}

}  // namespace zelk::desktop::signin
