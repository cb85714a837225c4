/*
 * Writes the account session record as JSON, reads it back, and decides whether its parts agree
 * with each other. A payload is walked twice on reading: once to refuse repeated keys, once to
 * fill the record. Reading does not judge the content; that is left to is_consistent, which calls
 * the access claim, rotation and revocation checks for a record with a native part. Writing
 * serialises, checks the size and hands the bytes to the secret store, without running
 * is_consistent, so callers must do that first.
 */
#include "session/session_file.hpp"

#include "zelk/common/time_format.hpp"

namespace zelk::desktop::session {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;

// The session file holds tokens: nothing the reader decodes for itself outlives it unwiped, and
// no error quotes a value.
constexpr json::Bounds kSecretInput{.secret_input = true};

// The record readers refuse a repeated key among the members they know; this also refuses one
// inside values that are skipped (unknown keys), so that a repeated key at any level refuses the
// payload. It keeps no value of the payload, only the keys of the object it is in.
json::Result<void> refuse_repeated_keys(std::string_view text) {
  // The walk stops at the first error. finish() then refuses text after the value, so this pass
  // accepts only a payload that is one whole JSON value.
  json::Reader reader(text, kSecretInput);
  if (auto walked = reader.skip_value(true); !walked) return walked;
  return reader.finish();
}

std::string_view grant_account_id(const cloud::NativeGrant& grant) { return grant.account.id.view(); }

// An exact byte comparison: two ids that differ only in letter case do not match.
bool same(std::string_view a, std::string_view b) { return a == b; }

// Steps 2-7 shared by the rotation and the revocation checks.
template <class Request>
bool request_matches(const NativeShellSession& native, const Request& request, std::string_view body) {
  // Ties the parsed request to the stored body first, so the field checks below speak for the body
  // as well.
  if (!request.matches_body(body)) return false;
  if (!same(request.grant_id.view(), native.grant.grant_id.view())) return false;
  if (!same(request.install_id.view(), native.fence.install_id.view())) return false;
  if (request.audience != cloud::NativeAudience::shell) return false;
  if (!same(request.device_id.view(), native.target.device_id.view())) return false;
  // The request must carry the refresh token the grant holds now. Once the grant has a new token,
  // a request stored for the old one stops matching.
  return same(request.refresh.view(), native.grant.refresh.view());
}

}  // namespace

common::SecretString SessionFile::serialize() const {
  json::Writer writer;
  // Growing the buffer could leave token text behind in freed memory that the wipe below cannot
  // reach, so room for 32 KiB is taken before the first write.
  writer.buffer().reserve(32 * 1024);
  json::write_value(writer, *this);
  common::SecretString out(writer.text());
  // Must follow the copy into `out`, since it destroys the text.
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

json::Result<SessionFile> SessionFile::deserialize(std::string_view payload) {
  if (auto repeated = refuse_repeated_keys(payload); !repeated) return std::unexpected(repeated.error());
  return json::read_document<SessionFile>(payload, kSecretInput);
}

// Views the same bytes as text without copying them and takes the path above, so the repeated key
// check holds here too.
json::Result<SessionFile> SessionFile::deserialize(std::span<const std::uint8_t> payload) {
  return deserialize(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Any exception, running out of memory included, ends as an empty result, so callers have one
// failure to handle. The text in between is a SecretString because it holds all the tokens.
std::optional<SessionFile> duplicate(const SessionFile& record) {
  try {
    common::SecretString text = record.serialize();
    auto back = SessionFile::deserialize(text.view());
    if (!back) return std::nullopt;
    return std::move(*back);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  auto instant = common::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return instant->unix_seconds;
}

// Checks the grant's own fields first, then the claims inside its access token against the same
// values. One mismatch is enough to refuse.
bool access_claims_match(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                         std::string_view install_id, std::string_view grant_id) {
  if (grant.audience != cloud::NativeAudience::shell) return false;
  if (!same(grant.install_id.view(), install_id) || !same(grant.grant_id.view(), grant_id)) return false;
  if (!same(grant.device_id.view(), target.device_id.view()) || !same(grant.sign_pub.view(), target.sign_pub.view()))
    return false;
  const std::string_view token = grant.access.view();
  // An absent claim counts as a mismatch, not as a pass.
  auto claim_is = [&](std::string_view name, std::string_view expected) {
    auto value = cloud::access_token_claim(token, name);
    return value && *value == expected;
  };
  if (!claim_is("protocol", "zelk-native-auth/v1") || !claim_is("aud", cloud::kShellAudience) ||
      !claim_is("install_id", install_id) || !claim_is("grant_id", grant_id) ||
      !claim_is("sub", grant_account_id(grant)) || !claim_is("dev", grant.device_id.view()))
    return false;
  // The workspace claim must be present and name the grant's workspace; any other kind is refused
  // even if the ids would agree.
  auto ws = cloud::access_token_workspace(token);
  if (ws.kind != cloud::WorkspaceClaim::Kind::present || ws.id != grant.workspace.id.view()) return false;
  // Both sides are compared as whole Unix seconds, so the spelling of the offset does not matter:
  // 12:00:00+02:00 and 10:00:00Z on one day are the same expiry.
  return cloud::access_token_expiry(token) == parse_rfc3339_seconds(grant.access_expires_at.view());
}

// A start time of 0 passes; only negative ones are refused before the request is compared.
bool rotation_matches_session(const NativeShellSession& native, const cloud::NativeRotation& rotation) {
  if (rotation.started_at_s < 0) return false;
  return request_matches(native, rotation.request, rotation.body.view());
}

// A stored revocation is valid only while the principal is pending, whatever its request says.
bool revocation_matches_session(bool principal_pending, const NativeShellSession& native,
                                const cloud::NativeRevocation& revocation) {
  if (!principal_pending) return false;
  return request_matches(native, revocation.request, revocation.body.view());
}

bool is_consistent(const SessionFile& r) {
  if (r.refresh.empty()) return false;
  // Without a native part only the refresh token and the version are judged. Version 1 with a
  // native part, or version 2 without one, is refused.
  if (!r.native) return r.v == 1;
  if (r.v != 2) return false;
  const NativeShellSession& n = *r.native;
  const cloud::NativeGrant& g = n.grant;
  if (g.audience != cloud::NativeAudience::shell) return false;
  // The fence's install id is the reference: the grant and the pair must both carry it.
  if (!same(g.install_id.view(), n.fence.install_id.view())) return false;
  if (!same(n.pair.install_id.view(), n.fence.install_id.view())) return false;
  if (!same(g.grant_id.view(), n.pair.shell_grant_id.view())) return false;
  // The daemon and the shell must hold different grants, so one id in both places is refused.
  if (same(n.pair.daemon_grant_id.view(), n.pair.shell_grant_id.view())) return false;
  if (!same(g.device_id.view(), n.target.device_id.view())) return false;
  if (!same(g.sign_pub.view(), n.target.sign_pub.view())) return false;
  // From here the outer fields must mirror the grant. An absent email or user id fails just as a
  // different one does, so code that replaces the grant must update these copies in the same step.
  if (!r.email || *r.email != g.account.email.view()) return false;
  if (!r.principal_user_id || *r.principal_user_id != grant_account_id(g)) return false;
  if (r.access_exp != cloud::access_token_expiry(g.access.view())) return false;
  // While publication is pending the token's claims may disagree with the grant. The id, device
  // and key comparisons above and the token comparisons below still apply.
  if (!n.publication_pending &&
      !access_claims_match(g, n.target, n.fence.install_id.view(), n.pair.shell_grant_id.view()))
    return false;
  // A record with a native part may not also carry a separate refresh token for the daemon.
  if (r.daemon_refresh) return false;
  if (!(r.refresh == g.refresh.view())) return false;
  if (!r.access || !(*r.access == g.access.view())) return false;
  if (!r.workspace || r.workspace->id != g.workspace.id.view()) return false;
  if (n.rotation && !rotation_matches_session(n, *n.rotation)) return false;
  // The pending flag sits in the outer record, so it is passed in; clearing it while a revocation
  // is still stored makes the record inconsistent.
  if (n.revocation && !revocation_matches_session(r.principal_pending, n, *n.revocation)) return false;
  return true;
}

ss::FileResult write_session_file(const ss::SecretStore& store, const SessionFile& record) {
  // Declared outside the try block because the size check and the write below still need it.
  common::SecretString text;
  try {
    text = record.serialize();
  } catch (const std::exception& e) {
    return std::unexpected("cannot serialise cloud session: " + std::string(e.what()));
  }
  // The reader refuses a larger file, so writing one would only lose the session at the next start.
  if (text.size() > kSessionFileMaxBytes)
    return std::unexpected("cannot serialise cloud session: it takes " + std::to_string(text.size()) +
                           " bytes, more than the " + std::to_string(kSessionFileMaxBytes) + " a session file can hold");
  return ss::write(store, kSessionFile, text.bytes());
}

}  // namespace zelk::desktop::session
