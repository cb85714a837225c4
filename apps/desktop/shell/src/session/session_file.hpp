// The account session file `session.bin`: its record `SessionFile` with the records nested in it
// (the browser sign-in part `NativeShellSession`, `WorkspaceRef`, `Handover`, `ShellPairKey`),
// each read with its own policy for keys it does not know, the consistency rules a record must
// pass before it is loaded or written, the deep copy made by writing and reading back, and the
// writer of the file. Secrets (tokens, the grant, the stored request bodies) live in wiped
// storage, and every text serialised here is wiped over its whole buffer before release.
//
// Nothing here takes a lock or keeps state: the session store holds the loaded record under its
// "session state" lock and decides when to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native.hpp"
#include "cloud/native_grant.hpp"
#include "cloud/native_records.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::session {

inline constexpr std::string_view kSessionFile = "session.bin";
// The most a session record may take: its tokens come from cloud replies of at most 64 KiB each,
// and a few of them with their JSON escapes stay far below this. A larger file is not a session;
// a record that would serialise larger is never written.
inline constexpr std::size_t kSessionFileMaxBytes = 1 << 20;

// Workspace of a session or of the account status: unknown keys are skipped.
struct WorkspaceRef {
  std::string id;
  std::optional<std::string> name;

  static constexpr std::string_view json_name = "WorkspaceRef";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &WorkspaceRef::id),
                      json::field("name", &WorkspaceRef::name, json::Optional | json::Nullable)};
  }
  bool operator==(const WorkspaceRef&) const = default;
};

// The sign-in transaction that minted the shell and daemon grants.
struct ShellPairKey {
  cloud::WireUuid transaction_id;
  cloud::WireUuid redemption_id;
  cloud::WireUuid install_id;
  cloud::WireUuid commit_id;
  cloud::WireUuid shell_grant_id;
  cloud::WireUuid daemon_grant_id;

  static constexpr std::string_view json_name = "ShellPairKey";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &ShellPairKey::transaction_id),
                      json::field("redemption_id", &ShellPairKey::redemption_id),
                      json::field("install_id", &ShellPairKey::install_id),
                      json::field("commit_id", &ShellPairKey::commit_id),
                      json::field("shell_grant_id", &ShellPairKey::shell_grant_id),
                      json::field("daemon_grant_id", &ShellPairKey::daemon_grant_id)};
  }
};

// A hand-over to the daemon that is still owed.
struct Handover {
  cloud::WireUuid op_id;
  std::optional<cloud::NativeGrant> grant;

  static constexpr std::string_view json_name = "Handover";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("op_id", &Handover::op_id),
                      json::field("grant", &Handover::grant, json::Optional | json::Nullable | json::SkipIfNone)};
  }
};

// The browser sign-in part of a session: the grants issued for this device and what binds them.
struct NativeShellSession {
  cloud::NativeAuthFence fence;
  ShellPairKey pair;
  cloud::NativeTargetDevice target;
  cloud::WireUuid original_workspace;
  cloud::NativeGrant grant;
  bool publication_pending = false;
  std::optional<cloud::NativeRotation> rotation;
  std::optional<cloud::NativeRevocation> revocation;

  static constexpr std::string_view json_name = "NativeShellSession";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("fence", &NativeShellSession::fence),
                      json::field("pair", &NativeShellSession::pair),
                      json::field("target", &NativeShellSession::target),
                      json::field("original_workspace", &NativeShellSession::original_workspace),
                      json::field("grant", &NativeShellSession::grant),
                      json::field("publication_pending", &NativeShellSession::publication_pending),
                      json::field("rotation", &NativeShellSession::rotation, json::Optional | json::Nullable),
                      json::field("revocation", &NativeShellSession::revocation, json::Optional | json::Nullable)};
  }
};

// The one account session: version 1 a password sign-in, version 2 a browser sign-in with its
// native part. Keys a later version adds are skipped.
struct SessionFile {
  std::uint8_t v = 1;
  std::optional<NativeShellSession> native;
  std::optional<std::string> email;
  common::SecretString refresh;
  std::optional<common::SecretString> access;
  std::optional<std::int64_t> access_exp;
  std::optional<WorkspaceRef> workspace;
  std::string signed_in_at;
  std::optional<common::SecretString> daemon_refresh;
  std::optional<std::string> suspended_at;
  bool workspace_rebind_pending = false;
  bool workspace_switch_pending = false;
  std::optional<std::string> principal_user_id;
  bool principal_pending = false;
  std::optional<Handover> handover;

  static constexpr std::string_view json_name = "SessionFile";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    constexpr unsigned nullable = json::Optional | json::Nullable;
    return std::tuple{json::field("v", &SessionFile::v),
                      json::field("native", &SessionFile::native, nullable | json::SkipIfNone),
                      json::field("email", &SessionFile::email, nullable),
                      json::field("refresh", &SessionFile::refresh),
                      json::field("access", &SessionFile::access, nullable),
                      json::field("access_exp", &SessionFile::access_exp, nullable),
                      json::field("workspace", &SessionFile::workspace, nullable),
                      json::field("signed_in_at", &SessionFile::signed_in_at),
                      json::field("daemon_refresh", &SessionFile::daemon_refresh, nullable),
                      json::field("suspended_at", &SessionFile::suspended_at, nullable),
                      json::field("workspace_rebind_pending", &SessionFile::workspace_rebind_pending, json::Optional),
                      json::field("workspace_switch_pending", &SessionFile::workspace_switch_pending, json::Optional),
                      json::field("principal_user_id", &SessionFile::principal_user_id, nullable),
                      json::field("principal_pending", &SessionFile::principal_pending, json::Optional),
                      json::field("handover", &SessionFile::handover, nullable | json::SkipIfNone)};
  }

  // The compact JSON text, in wiped storage.
  [[nodiscard]] common::SecretString serialize() const;
  // Reads a whole payload (only white space may follow the object). A key given twice at any
  // level, or an unknown key inside `native`, `pair` or `handover`, refuses the whole payload.
  static common::json::Result<SessionFile> deserialize(std::span<const std::uint8_t> payload);
  static common::json::Result<SessionFile> deserialize(std::string_view payload);
};

// The deep copy a write and a later read would give; none when the record cannot be written and
// read back (it holds a value the reader refuses).
std::optional<SessionFile> duplicate(const SessionFile& record);

// The rules a record must pass before it is loaded or written.
bool is_consistent(const SessionFile& record);

// The grant's audience, ids, device and key, and the claims of its access token agree with the
// target device, install id and grant id given.
bool access_claims_match(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                         std::string_view install_id, std::string_view grant_id);
bool rotation_matches_session(const NativeShellSession& native, const cloud::NativeRotation& rotation);
bool revocation_matches_session(bool principal_pending, const NativeShellSession& native,
                                const cloud::NativeRevocation& revocation);

// An RFC 3339 date-time with its offset as whole Unix seconds; none for any other text.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// Serialises the record and stores it as `session.bin`. Failures: "cannot serialise cloud
// session: {}" or the secret store's text.
common::secret_store::FileResult write_session_file(const common::secret_store::SecretStore& store,
                                                    const SessionFile& record);

}  // namespace zelk::desktop::session
