/*
 * Builds, signs and sends one request to the cloud's native sign-in API and sorts the outcome into
 * a usable body or a `NativeCallError`. `send_native` is the spine: it gets the request from
 * `native_request`, a time and nonce from `new_proof_nonce`, signs the text of `proof_text`
 * through `device_proof`, sends, and then checks the reply's size, status and JSON in that order.
 * Replies without a success status go to `parse_native_error`, which holds them against the tables
 * at the top. `native_refresh` adds a typed reply and a check that it answers the question asked.
 * The tables are indexed by enum value, so their row order is tied to the enums in the header.
 */
#include "cloud/native.hpp"

#include <array>
#include <set>

#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// One row per operation. The path serves both the URL and the signed text, so the two cannot drift
// apart.
struct OpInfo {
  std::string_view path;
  std::uint16_t success;
  std::uint16_t also_success;  // 0 when there is only one
};

// Rows must stand in the order of `NativeOp`, because the lookups cast the enum to an index:
// `logout` is 5 and picks the sixth row, status 204. A swapped row would still compile but send
// requests to the wrong path; a new operation needs its row at the same position and a larger
// array size.
constexpr std::array<OpInfo, 7> kOps = {{
    {"/v1/auth/native/transactions", 200, 201},
    {"/v1/auth/native/poll", 200, 0},
    {"/v1/auth/native/redeem", 200, 0},
    {"/v1/auth/native/cancel", 200, 0},
    {"/v1/auth/native/refresh", 200, 0},
    {"/v1/auth/native/logout", 204, 0},
    {"/v1/auth/native/daemon-grant", 200, 0},
}};

// The wire text of an error code and the single status under which it is accepted.
struct CodeInfo {
  std::string_view text;
  std::uint16_t status;
};

// Same rule as for `kOps`: row order is the order of `NativeErrorCode`. Here the index is also
// turned back into the enum by `parse_native_error_code`, so a misplaced row would be wrong in
// both directions.
constexpr std::array<CodeInfo, 21> kCodes = {{
    {"auth.native.invalid_request", 400}, {"auth.native.invalid_proof", 401}, {"auth.native.unauthorized", 401},
    {"auth.native.not_found", 404},       {"auth.native.denied", 410},        {"auth.native.cancelled", 410},
    {"auth.native.expired", 410},         {"auth.native.used", 409},          {"auth.native.committed", 409},
    {"auth.native.busy", 409},            {"auth.native.account_changed", 409},
    {"auth.native.idempotency_conflict", 409},
    {"auth.native.slow_down", 429},       {"auth.native.rate_limited", 429},  {"auth.native.unavailable", 503},
    {"auth.native.unsupported", 426},     {"device.key_conflict", 409},       {"device.kx_conflict", 409},
    {"device.limit", 403},                {"workspace.suspended", 403},       {"workspace.lapsed", 403},
}};

// The distinct statuses found in `kCodes`. A code added there under a new status must have that
// status added here too, or `parse_native_error` reports a bare `Status` before it looks at the
// body.
constexpr std::array<std::uint16_t, 9> kEnvelopeStatuses = {400, 401, 403, 404, 409, 410, 426, 429, 503};

struct NativeErrorDetails {
  std::optional<std::uint32_t> retry_after_s;
  std::optional<std::string> registered_kx_fingerprint;
  static constexpr std::string_view json_name = "NativeErrorDetails";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("retry_after_s", &NativeErrorDetails::retry_after_s, json::Optional | json::Nullable),
        json::field("registered_kx_fingerprint", &NativeErrorDetails::registered_kx_fingerprint,
                    json::Optional | json::Nullable)};
  }
};

// Unknown members are tolerated so that the cloud can add some, while duplicate keys have already
// been refused by `parse_strict_json` when this record is read.
struct NativeErrorEnvelope {
  std::string error;
  std::string message;
  std::optional<NativeErrorDetails> details;
  static constexpr std::string_view json_name = "NativeErrorEnvelope";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    return std::tuple{json::field("error", &NativeErrorEnvelope::error),
                      json::field("message", &NativeErrorEnvelope::message),
                      json::field("details", &NativeErrorEnvelope::details, json::Optional | json::Nullable)};
  }
};

// Walks the whole value recursively and keeps nothing but the keys of the objects still open. It
// runs as a separate pass ahead of the typed read, so the duplicate rule also covers members that
// a record would skip as unknown.
json::Result<void> walk_strict(json::Reader& reader) {
  switch (reader.peek()) {
    case json::Token::Object: {
      if (auto b = reader.begin_object(); !b) return b;
      // One set per object, so the same key may recur at another level: {"a":{"a":1}} passes,
      // {"a":1,"a":2} is refused.
      std::set<std::string, std::less<>> keys;
      for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        // A successful result holding no key marks the end of the object; the array loop below
        // ends in the same way on a false element flag.
        if (!*key) return {};
        if (!keys.insert(**key).second)
          return std::unexpected(reader.error(json::ErrorKind::Duplicate, "duplicate native JSON key"));
        if (auto v = walk_strict(reader); !v) return v;
      }
    }
    case json::Token::Array: {
      if (auto b = reader.begin_array(); !b) return b;
      for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto v = walk_strict(reader); !v) return v;
      }
    }
    default:
      return reader.skip_value();
  }
}

// Accepts 0x21 to 0x7E, so a space, a control character, a non-ASCII byte and an empty text all
// fail. The cast matters where `char` is signed: bytes from 0x80 up would otherwise compare as
// negative numbers.
bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// Wipes a parsed grant's texts (they live in wiped storage) by dropping it in place.
template <class T>
void drop(T& value) {
  T gone = std::move(value);
  (void)gone;
}

}  // namespace

std::string_view native_path(NativeOp op) noexcept { return kOps[static_cast<std::size_t>(op)].path; }

// The test against 0 keeps the "no second status" marker from matching a status of 0. With the
// table above, `transactions` accepts 200 and 201, `poll` just 200.
bool is_success_status(NativeOp op, std::uint16_t status) noexcept {
  const auto& info = kOps[static_cast<std::size_t>(op)];
  return status == info.success || (info.also_success != 0 && status == info.also_success);
}

std::string_view to_string(NativeErrorCode code) noexcept { return kCodes[static_cast<std::size_t>(code)].text; }
std::uint16_t status_of(NativeErrorCode code) noexcept { return kCodes[static_cast<std::size_t>(code)].status; }

// Exact, case-sensitive search; the row number found is the enum value.
std::optional<NativeErrorCode> parse_native_error_code(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i].text == text) return static_cast<NativeErrorCode>(i);
  return std::nullopt;
}

std::string to_string(const NativeCallError& error) {
  switch (error.kind) {
    case NativeCallError::Kind::NotSent:
      return "NotSent";
    case NativeCallError::Kind::NoReply:
      return "NoReply";
    case NativeCallError::Kind::BadReply:
      return "BadReply (" + std::to_string(error.status) + ")";
    case NativeCallError::Kind::Status:
      return "Status (" + std::to_string(error.status) + ")";
    case NativeCallError::Kind::Cloud:
      // The "?" covers an error of kind `Cloud` that was built without its `cloud` record, which
      // the struct does not rule out.
      return "Cloud (" + std::string(error.cloud ? to_string(error.cloud->code) : "?") + ", " +
             std::to_string(error.status) + ")";
  }
  return "?";
}

std::string sign_pub_base64(const DeviceKeys& keys) { return common::base64_encode(keys.verifying_key); }

std::optional<std::string> kx_pub_base64(const DeviceKeys& keys) {
  auto pub = common::x25519_public_from_private(keys.kx_private.span());
  if (!pub) return std::nullopt;
  return common::base64_encode(*pub);
}

// The operation's path is appended to the origin as plain text, which is why the origin must be
// bare. With a query or fragment in it, the path would land inside that part instead of naming the
// endpoint. An empty user part is tolerated, a password is not.
std::optional<net::Request> native_request(const CloudClient& client, NativeOp op) {
  auto url = net::parse_url(client.origin);
  if (!url || !scheme_allowed(*url, client.allow_plain_loopback) || url->host.empty() || url->path != "/" ||
      url->query || url->fragment || (url->user && !url->user->empty()) || url->password)
    return std::nullopt;
  net::Request request;
  request.method = "POST";
  request.url = client.origin + std::string(native_path(op));
  request.headers.push_back({"Accept", common::SecretString("application/json")});
  request.headers.push_back({"User-Agent", common::SecretString(user_agent_header(client))});
  return request;
}

std::optional<ProofNonce> new_proof_nonce(const CloudClient& client) {
  const auto since = client.clock->now().time_since_epoch();
  // Tested before the conversion because `duration_cast` truncates toward zero: half a second
  // before the epoch would become 0 and pass as a valid time.
  if (since.count() < 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0 || seconds >= 1'000'000'000'000LL) return std::nullopt;
  std::array<std::uint8_t, 16> random{};
  if (!client.random->fill(random)) return std::nullopt;
  std::string nonce = common::uuid_v4_text(random);
  common::secure_zero(random.data(), random.size());
  // A text that is not a version-4 UUID ends the call here, so a nonce of another form is not
  // signed or sent.
  if (!common::is_uuid_v4_text(nonce)) {
    common::secure_zero(nonce.data(), nonce.size());
    return std::nullopt;
  }
  return ProofNonce{static_cast<std::uint64_t>(seconds), std::move(nonce)};
}

// The receiver has to rebuild these bytes exactly to verify the signature, so the order of the
// lines, the decimal time and the line feed after the last line are all part of the format. The
// order is context, device, install, method, path, body digest, time, nonce.
std::string proof_text(std::string_view device_id, std::string_view install_id, std::string_view path,
                       std::string_view body_sha256_hex, std::uint64_t time_s, std::string_view nonce) {
  std::string text;
  for (std::string_view line : {kProofContext, device_id, install_id, std::string_view("POST"), path, body_sha256_hex}) {
    text.append(line);
    text.push_back('\n');
  }
  text.append(std::to_string(time_s));
  text.push_back('\n');
  text.append(nonce);
  text.push_back('\n');
  return text;
}

// Time and nonce are repeated in clear because the verifier needs them to rebuild the signed text;
// they must be the same values that went into `text`. The 64 signature bytes become 86 base64url
// characters, and since neither these nor a UUID contain a dot, the four parts split cleanly.
std::optional<std::string> device_proof(const DeviceKeys& keys, std::string_view text, std::uint64_t time_s,
                                        std::string_view nonce) {
  auto signature = common::ed25519_sign(keys.signing_seed.span(), common::byte_view(text));
  if (!signature) return std::nullopt;
  return "v1." + std::to_string(time_s) + "." + std::string(nonce) + "." + common::base64url_encode(*signature);
}

// Appends without looking for an existing header, so call it once per request;
// `with_idempotency_key` works the same way.
void with_device_proof(net::Request& request, std::string_view proof) {
  request.headers.push_back({std::string(kProofHeader), common::SecretString(proof)});
}

void with_idempotency_key(net::Request& request, std::string_view key) {
  request.headers.push_back({"idempotency-key", common::SecretString(key)});
}

// The returned span points into `reply`, which must outlive it and keep its body in place while
// the span is used.
std::expected<std::span<const std::uint8_t>, std::uint16_t> read_capped_body(const net::Reply& reply) {
  if (reply.body_over_cap || reply.body_failed || reply.body.size() > kReplyCap) return std::unexpected(reply.status);
  return reply.body.span();
}

// The final `finish` is what refuses text after the value; the walk alone would accept `{} x`.
std::expected<void, std::string> parse_strict_json(std::span<const std::uint8_t> bytes) {
  json::Reader reader(bytes);
  if (auto walked = walk_strict(reader); !walked) return std::unexpected(walked.error().text());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return {};
}

// The checks run from coarse to fine. A status outside 400 to 599, such as a redirect or an
// unlisted 2xx, is a `BadReply`; an error status without envelope, such as 500, is a `Status`
// whose body is not parsed; from there on each broken rule gives `BadReply`.
NativeCallError parse_native_error(std::uint16_t status, const net::Reply& reply, std::span<const std::uint8_t> body) {
  if (status < 400 || status > 599) return NativeCallError::bad_reply(status);
  if (std::find(kEnvelopeStatuses.begin(), kEnvelopeStatuses.end(), status) == kEnvelopeStatuses.end())
    return NativeCallError::bad_status(status);
  if (!parse_strict_json(body)) return NativeCallError::bad_reply(status);
  auto envelope = json::read_document<NativeErrorEnvelope>(body);
  if (!envelope) return NativeCallError::bad_reply(status);
  const auto code = parse_native_error_code(envelope->error);
  // A known code under another code's status is refused as well: "auth.native.busy" belongs to 409
  // and does not pass with 429.
  if (!code || status_of(*code) != status) return NativeCallError::bad_reply(status);
  // Counted in Unicode scalar values, not bytes: 240 two-byte characters take 480 bytes and still
  // pass. The message is checked but not carried into the result.
  const auto length = common::count_scalar_values(envelope->message);
  if (length < 1 || length > 240) return NativeCallError::bad_reply(status);
  const auto retry_headers = reply.header_values("Retry-After");
  std::optional<std::uint32_t> retry;
  std::optional<std::string> fingerprint;
  if (envelope->details) {
    retry = envelope->details->retry_after_s;
    fingerprint = envelope->details->registered_kx_fingerprint;
  }
  // The delay must be given twice and agree: a body value of 30 needs exactly one Retry-After
  // header reading "30", so "030" fails. The accepted range is one second to one day. A header
  // without the body value is refused in the branch below.
  if (retry) {
    if (*retry < 1 || *retry > 86'400) return NativeCallError::bad_reply(status);
    if (retry_headers.size() != 1 || !is_visible_ascii(retry_headers[0]) ||
        retry_headers[0] != std::to_string(*retry))
      return NativeCallError::bad_reply(status);
  } else if (!retry_headers.empty()) {
    return NativeCallError::bad_reply(status);
  }
  // Unlike the other rules, a malformed fingerprint does not cost the caller the error itself. The
  // empty string keeps "sent but unusable" apart from "not sent".
  if (fingerprint && !common::is_hex_text(*fingerprint, 64, common::HexCase::lower)) fingerprint = std::string();
  return NativeCallError{NativeCallError::Kind::Cloud, status, NativeCloudError{*code, status, retry, fingerprint}};
}

// Every failure before `net::perform` is `NotSent`. From there on the cloud may have acted on the
// request, even when no reply arrives, so callers must not treat `NoReply` as proof that nothing
// happened.
std::expected<NativeReplyBody, NativeCallError> send_native(const CloudClient& client, NativeOp op,
                                                            std::string_view device_id, std::string_view install_id,
                                                            const common::SecretString& body_json,
                                                            std::optional<std::string_view> idempotency_key,
                                                            const DeviceKeys& keys,
                                                            std::vector<net::Header> extra) {
  auto request = native_request(client, op);
  if (!request) return std::unexpected(NativeCallError::not_sent());
  if (body_json.size() > kNativeBodyCap) return std::unexpected(NativeCallError::not_sent());
  // Drawn anew for each call, so sending the same body again under the same idempotency key still
  // carries a fresh proof.
  auto nonce = new_proof_nonce(client);
  if (!nonce) return std::unexpected(NativeCallError::not_sent());
  // Hashes the very bytes that become the request body below. Any change to the body between the
  // two steps would make the proof fail to match.
  const std::string digest = common::sha256_hex(body_json.bytes());
  const std::string text = proof_text(device_id, install_id, native_path(op), digest, nonce->time_s, nonce->nonce);
  auto proof = device_proof(keys, text, nonce->time_s, nonce->nonce);
  if (!proof || !net::is_valid_header_value(*proof)) return std::unexpected(NativeCallError::not_sent());
  // The proof is the only credential of these requests.
  with_device_proof(*request, *proof);
  request->headers.push_back({"Content-Type", common::SecretString("application/json")});
  if (idempotency_key) with_idempotency_key(*request, *idempotency_key);
  for (auto& header : extra) request->headers.push_back(std::move(header));
  request->body = body_json.bytes();

  auto reply = net::perform(client.http, *request, net::BodyMode::keep, kReplyCap);
  if (!reply) return std::unexpected(NativeCallError::no_reply());
  auto body = read_capped_body(*reply);
  // Comes before the status is judged, so an over-long or broken body turns even a success status
  // into `BadReply`.
  if (!body) return std::unexpected(NativeCallError::bad_reply(reply->status));
  if (is_success_status(op, reply->status)) {
    // The reply body lives in wiped storage; dropping it on any failure wipes it.
    if (op == NativeOp::logout) return NativeReplyBody{reply->status, {}};
    if (!parse_strict_json(*body)) return std::unexpected(NativeCallError::bad_reply(reply->status));
    return NativeReplyBody{reply->status, std::move(reply->body)};
  }
  // Also takes success-like statuses the operation does not list, for example 201 for `poll`,
  // which come back as `BadReply`.
  return std::unexpected(parse_native_error(reply->status, *reply, *body));
}

// The rotation id travels as the idempotency key, so repeating the call with the same request
// repeats the same key.
std::expected<NativeRefreshReply, NativeCallError> native_refresh(const CloudClient& client,
                                                                  const NativeRefreshRequest& request,
                                                                  const DeviceKeys& keys) {
  const common::SecretString body = request.body();
  auto sent = send_native(client, NativeOp::refresh, request.device_id.view(), request.install_id.view(), body,
                          request.last_id.view(), keys);
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_native_reply<NativeRefreshReply>(*sent);
  if (!reply) return std::unexpected(NativeCallError::bad_reply(sent->status));
  const auto& grant = reply->grant;
  // Well-formed JSON is not enough: the grant must belong to this rotation, grant, audience,
  // install and device, and carry the public key of the keys that signed. One mismatch discards
  // the whole reply, so a caller does not store a grant meant for something else.
  const bool matches = reply->rotation_id == request.last_id.view() && grant.grant_id == request.grant_id.view() &&
                       grant.audience == request.audience && grant.install_id == request.install_id.view() &&
                       grant.device_id == request.device_id.view() && grant.sign_pub == sign_pub_base64(keys);
  if (!matches) {
    drop(*reply);
    // The literal equals the reply's status, since 200 is the one success status of `refresh` in
    // `kOps`.
    return std::unexpected(NativeCallError::bad_reply(200));
  }
  return std::move(*reply);
}

}  // namespace zelk::desktop::cloud
