// The journal an earlier version of this program kept while it ran the older two-grant sign-in,
// `auth-pending.bin` in the device store: the cloud staged a pair of grants (one for this
// program, one for the daemon) and the desktop committed them. This version never writes the
// file; the migration reads it once per run to finish or drop what it describes.
//
// Every record reads from an object (keys in any order, none twice) or from an array of its
// values in order (the positional form); which unknown keys are skipped and which are refused,
// and which values may be left out, is declared per record below. All texts, the transaction
// code and the grants' tokens among them, live in wiped storage. The reader answers the error's
// kind word ("data", "syntax", "eof", "io"), which is what the migration logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/native_grant.hpp"
#include "cloud/native_records.hpp"
#include "cloud/wire_values.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::signin {

inline constexpr std::string_view kLegacyJournalFile = "auth-pending.bin";
// The most an earlier version's sign-in journal may take; a larger file is not one.
inline constexpr std::size_t kLegacyJournalFileMaxBytes = 1 << 20;
inline constexpr std::string_view kLegacyProtocol = "zelk-native-auth/v1";
inline constexpr std::string_view kInvalidGrantSet = "invalid native grant set";

namespace rules {
struct LegacyProtocol {
  static bool accepts(std::string_view t) noexcept { return t == kLegacyProtocol; }
};
struct Staged {
  static bool accepts(std::string_view t) noexcept { return t == "staged"; }
};
struct Committed {
  static bool accepts(std::string_view t) noexcept { return t == "committed"; }
};
}  // namespace rules

// The staged grants: a shell grant then a daemon grant of one account, workspace, install,
// device and key with distinct ids and tokens, or a daemon grant alone.
struct GrantSet {
  std::vector<cloud::NativeGrant> grants;
};
// One grant id, or two distinct ones.
struct GrantIdList {
  std::vector<cloud::WireUuid> ids;
};

bool is_valid_grant_set(const std::vector<cloud::NativeGrant>& grants);
bool is_valid_grant_id_list(const std::vector<cloud::WireUuid>& ids);

// The older transaction's identity and its proof code.
struct LegacyCreateReply {
  cloud::WireUuid transaction_id;
  cloud::WireKey32 transaction_code;
  static constexpr std::string_view json_name = "LegacyCreateReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &LegacyCreateReply::transaction_id),
                      json::field("transaction_code", &LegacyCreateReply::transaction_code)};
  }
};

// The cloud's staged redemption.
struct NativeRedeemReply {
  cloud::WireText<rules::LegacyProtocol> protocol;
  cloud::WireUuid transaction_id;
  cloud::WireUuid redemption_id;
  cloud::WireText<rules::Staged> status;
  cloud::WireTimestamp install_expires_at;
  GrantSet grants;
  static constexpr std::string_view json_name = "NativeRedeemReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("protocol", &NativeRedeemReply::protocol),
                      json::field("transaction_id", &NativeRedeemReply::transaction_id),
                      json::field("redemption_id", &NativeRedeemReply::redemption_id),
                      json::field("status", &NativeRedeemReply::status),
                      json::field("install_expires_at", &NativeRedeemReply::install_expires_at),
                      json::field("grants", &NativeRedeemReply::grants)};
  }
};

// The commit the desktop sent.
struct NativeCommitRequest {
  cloud::WireUuid transaction_id;
  cloud::WireUuid install_id;
  cloud::Base32Id device_id;
  cloud::WireKey32 transaction_code;
  cloud::WireUuid redemption_id;
  cloud::WireUuid commit_id;
  GrantIdList grant_ids;
  static constexpr std::string_view json_name = "NativeCommitRequest";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &NativeCommitRequest::transaction_id),
                      json::field("install_id", &NativeCommitRequest::install_id),
                      json::field("device_id", &NativeCommitRequest::device_id),
                      json::field("transaction_code", &NativeCommitRequest::transaction_code),
                      json::field("redemption_id", &NativeCommitRequest::redemption_id),
                      json::field("commit_id", &NativeCommitRequest::commit_id),
                      json::field("grant_ids", &NativeCommitRequest::grant_ids)};
  }
};

// The cloud's receipt for that commit.
struct NativeCommitReply {
  cloud::WireUuid transaction_id;
  cloud::WireUuid commit_id;
  cloud::WireText<rules::Committed> status;
  cloud::WireTimestamp committed_at;
  GrantIdList grant_ids;
  static constexpr std::string_view json_name = "NativeCommitReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &NativeCommitReply::transaction_id),
                      json::field("commit_id", &NativeCommitReply::commit_id),
                      json::field("status", &NativeCommitReply::status),
                      json::field("committed_at", &NativeCommitReply::committed_at),
                      json::field("grant_ids", &NativeCommitReply::grant_ids)};
  }
};

// Both members have a default (none), so an empty object or array is a pair with neither.
struct LegacyPair {
  std::optional<NativeCommitRequest> commit;
  std::optional<NativeCommitReply> receipt;
  static constexpr std::string_view json_name = "LegacyPair";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("commit", &LegacyPair::commit, json::Defaulted | json::Nullable),
                      json::field("receipt", &LegacyPair::receipt, json::Defaulted | json::Nullable)};
  }
};

// What `committed_pair` finds: the staged shell grant with its transaction and redemption.
struct CommittedPair {
  cloud::NativeGrant shell;
  cloud::WireUuid transaction_id;
  cloud::WireUuid redemption_id;
};

// The transaction `cancellable_transaction` finds.
struct CancellableTransaction {
  std::string transaction_id;
  common::SecretString transaction_code;
};

struct LegacyJournal {
  std::uint8_t v = 0;
  std::string cloud_origin;
  cloud::WireUuid install_id;
  cloud::NativeTargetDevice target;
  std::optional<LegacyCreateReply> create_reply;
  std::optional<NativeRedeemReply> staged_reply;
  std::optional<LegacyPair> pair;
  std::string state;
  static constexpr std::string_view json_name = "LegacyJournal";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &LegacyJournal::v, json::Defaulted),
                      json::field("cloud_origin", &LegacyJournal::cloud_origin, json::Defaulted),
                      json::field("install_id", &LegacyJournal::install_id),
                      json::field("target", &LegacyJournal::target),
                      json::field("create_reply", &LegacyJournal::create_reply, json::Defaulted | json::Nullable),
                      json::field("staged_reply", &LegacyJournal::staged_reply, json::Defaulted | json::Nullable),
                      json::field("pair", &LegacyJournal::pair, json::Defaulted | json::Nullable),
                      json::field("state", &LegacyJournal::state, json::Defaulted)};
  }

  // The staged pair, only when the journal also holds the commit that was sent and the cloud's
  // receipt for it, all naming one transaction, install, device, commit and the two grants.
  [[nodiscard]] std::optional<CommittedPair> committed_pair() const;
  // The older transaction to cancel in the cloud: a create reply while the flow had not ended.
  [[nodiscard]] std::optional<CancellableTransaction> cancellable_transaction() const;
};

enum class JournalErrorKind { data, syntax, eof, io };
// "data", "syntax", "eof", "io".
std::string_view kind_word(JournalErrorKind kind) noexcept;

struct JournalError {
  JournalErrorKind kind = JournalErrorKind::data;
  std::string message;
};

// Exactly one object or array, with only JSON white space around it.
std::expected<LegacyJournal, JournalError> read_legacy_journal(std::span<const std::uint8_t> payload);
// The kind of a reader error.
JournalErrorKind journal_error_kind(const common::json::Error& error) noexcept;

}  // namespace zelk::desktop::signin

namespace zelk::common::json {

template <>
struct Codec<desktop::signin::GrantSet> {
  static constexpr std::string_view expected = "a sequence";
  static constexpr bool holds_secrets = true;
  static Result<void> read(Reader& r, desktop::signin::GrantSet& out);
  static void write(Writer& w, const desktop::signin::GrantSet& v) { Codec<std::vector<desktop::cloud::NativeGrant>>::write(w, v.grants); }
};

template <>
struct Codec<desktop::signin::GrantIdList> {
  static constexpr std::string_view expected = "a sequence";
  static Result<void> read(Reader& r, desktop::signin::GrantIdList& out);
  static void write(Writer& w, const desktop::signin::GrantIdList& v) { Codec<std::vector<desktop::cloud::WireUuid>>::write(w, v.ids); }
};

}  // namespace zelk::common::json
