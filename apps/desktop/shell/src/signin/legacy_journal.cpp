/*
 * Parses the older sign-in journal and works out from it which shell grant was fully committed and
 * which transaction can still be cancelled. read_legacy_journal runs the record codecs, and the
 * two Codec readers apply the grant and id list checks during the parse, so one bad set fails the
 * whole read. committed_pair can therefore rely on ordered, matching grants and compares only
 * across records. Reader errors are reduced to a few kinds on the way out.
 */
#include "signin/legacy_journal.hpp"

#include "session/manager.hpp"

namespace zelk::desktop::signin {

namespace json = common::json;
using cloud::NativeAudience;
using cloud::NativeGrant;

bool is_valid_grant_set(const std::vector<NativeGrant>& grants) {
  // A lone shell grant is refused, as is an empty list or one of three.
  if (grants.size() == 1) return grants[0].audience == NativeAudience::daemon;
  if (grants.size() != 2) return false;
  const NativeGrant& shell = grants[0];
  const NativeGrant& daemon = grants[1];
  if (shell.audience != NativeAudience::shell || daemon.audience != NativeAudience::daemon) return false;
  // One shared value is enough to refuse the pair, even when the other two differ.
  if (shell.grant_id == daemon.grant_id || shell.access == daemon.access || shell.refresh == daemon.refresh)
    return false;
  // Because these fields match, committed_pair needs to compare only the shell grant's install and
  // device with the journal.
  return shell.account.id == daemon.account.id && shell.account.email == daemon.account.email &&
         shell.workspace.id == daemon.workspace.id && shell.workspace.name == daemon.workspace.name &&
         shell.install_id == daemon.install_id && shell.device_id == daemon.device_id &&
         shell.sign_pub == daemon.sign_pub;
}

// Ids alone cannot show which grant is whose; their order is checked in committed_pair.
bool is_valid_grant_id_list(const std::vector<cloud::WireUuid>& ids) {
  if (ids.size() == 1) return true;
  return ids.size() == 2 && !(ids[0] == ids[1]);
}

std::optional<CommittedPair> LegacyJournal::committed_pair() const {
  if (!pair || !pair->commit || !pair->receipt || !staged_reply) return std::nullopt;
  const auto& grants = staged_reply->grants.grants;
  // A daemon grant alone is a valid set to read, but it holds no shell grant to hand back.
  if (grants.size() != 2) return std::nullopt;
  const NativeGrant& shell = grants[0];
  const NativeGrant& daemon = grants[1];
  const NativeCommitRequest& commit = *pair->commit;
  const NativeCommitReply& receipt = *pair->receipt;
  // The comparisons form a chain: receipt equals commit and commit equals staged reply, so all
  // three name one transaction without a third comparison.
  if (!(receipt.transaction_id == commit.transaction_id) || !(commit.transaction_id == staged_reply->transaction_id) ||
      !(commit.redemption_id == staged_reply->redemption_id))
    return std::nullopt;
  if (!(commit.install_id == install_id) || !(shell.install_id == install_id)) return std::nullopt;
  if (!(commit.device_id == target.device_id) || !(shell.device_id == target.device_id)) return std::nullopt;
  if (!(receipt.commit_id == commit.commit_id)) return std::nullopt;
  // Order counts: the daemon's id followed by the shell's is refused although both ids are
  // present.
  auto names_both = [&](const GrantIdList& list) {
    return list.ids.size() == 2 && list.ids[0] == shell.grant_id && list.ids[1] == daemon.grant_id;
  };
  if (!names_both(receipt.grant_ids) || !names_both(commit.grant_ids)) return std::nullopt;
  // The journal is const here and keeps its grant, so the result gets a copy; when copying fails
  // there is no pair.
  auto copy = session::copy_grant(shell);
  if (!copy) return std::nullopt;
  return CommittedPair{std::move(*copy), staged_reply->transaction_id.copy(), staged_reply->redemption_id.copy()};
}

std::optional<CancellableTransaction> LegacyJournal::cancellable_transaction() const {
  // Any state other than "terminal" counts as not ended, including one left out of the file.
  if (state == "terminal" || !create_reply) return std::nullopt;
  return CancellableTransaction{std::string(create_reply->transaction_id.view()),
                                common::SecretString(create_reply->transaction_code.view())};
}

std::string_view kind_word(JournalErrorKind kind) noexcept {
  switch (kind) {
    case JournalErrorKind::data: return "data";
    case JournalErrorKind::syntax: return "syntax";
    case JournalErrorKind::eof: return "eof";
    case JournalErrorKind::io: return "io";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about a new kind.
  return "data";
}

// Duplicate keys and bad numbers count as data errors, though the text may be well-formed JSON.
// The io kind is not produced here.
JournalErrorKind journal_error_kind(const json::Error& error) noexcept {
  switch (error.kind) {
    case json::ErrorKind::Data:
    case json::ErrorKind::Duplicate:
    case json::ErrorKind::Number:
      return JournalErrorKind::data;
    case json::ErrorKind::Syntax:
    // End of text has no kind of its own in the reader, so it is told apart by the message's
    // opening words; rewording that message would turn eof into syntax.
    case json::ErrorKind::Depth:
      // The reader words every early end of the text "EOF while parsing …".
      return std::string_view(error.message).starts_with("EOF while parsing") ? JournalErrorKind::eof
                                                                              : JournalErrorKind::syntax;
  }
  return JournalErrorKind::syntax;
}

std::expected<LegacyJournal, JournalError> read_legacy_journal(std::span<const std::uint8_t> payload) {
  auto read = json::read_document<LegacyJournal>(payload);
  if (!read) return std::unexpected(JournalError{journal_error_kind(read.error()), read.error().text()});
  return std::move(*read);
}

}  // namespace zelk::desktop::signin

namespace zelk::common::json {

Result<void> Codec<desktop::signin::GrantSet>::read(Reader& r, desktop::signin::GrantSet& out) {
  if (auto res = Codec<std::vector<desktop::cloud::NativeGrant>>::read(r, out.grants); !res) return res;
  if (desktop::signin::is_valid_grant_set(out.grants)) return {};
  // Emptied so that a refused set's grants and tokens do not stay in the caller's object.
  out.grants.clear();
  return std::unexpected(r.data_error(std::string(desktop::signin::kInvalidGrantSet)));
}

// Uses the same error text as the grant set, so the message does not tell which of the two lists
// was refused.
Result<void> Codec<desktop::signin::GrantIdList>::read(Reader& r, desktop::signin::GrantIdList& out) {
  if (auto res = Codec<std::vector<desktop::cloud::WireUuid>>::read(r, out.ids); !res) return res;
  if (desktop::signin::is_valid_grant_id_list(out.ids)) return {};
  out.ids.clear();
  return std::unexpected(r.data_error(std::string(desktop::signin::kInvalidGrantSet)));
}

}  // namespace zelk::common::json
