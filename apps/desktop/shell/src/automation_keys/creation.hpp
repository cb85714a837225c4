// Creating automation keys on this computer. A new key's text is drawn here, written into its
// credential file (published and synced before the daemon hears of the key), sent to the daemon
// once per provisioning attempt, and the daemon's record of the provisioned key is kept in a
// result file beside it. A creation that stopped after its credential file was published is
// finished later by resumption, which repeats the provisioning with the stored key text. Nothing
// here rewrites or deletes a file, and no reply, log line or error carries key text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation_keys/credential_files.hpp"
#include "automation_keys/key_store.hpp"
#include "automation_keys/management.hpp"
#include "automation_keys/records.hpp"
#include "automation_keys/runner.hpp"
#include "zelk/common/files.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

// The argument `input` of a creation: an object with exactly these members, or an array of them
// in this order.
struct CreateInput {
  Context expected;
  std::string name;
  std::uint32_t lifetime_seconds = 0;
  std::vector<Scope> scopes;

  static constexpr std::string_view json_name = "CreateInput";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("expected", &CreateInput::expected), json::field("name", &CreateInput::name),
                      json::field("lifetime_seconds", &CreateInput::lifetime_seconds),
                      json::field("scopes", &CreateInput::scopes)};
  }
};

// The answer of a creation or a resumption: the local view, the daemon's record when this call
// provisioned the key, and the code of the provisioning step that failed.
struct CreationReply {
  LocalKey record;
  std::optional<KeyMetadata> live_key;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "CreationReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("record", &CreationReply::record),
                      json::field("live_key", &CreationReply::live_key, json::Nullable),
                      json::field("error", &CreationReply::error, json::Nullable)};
  }
};

StoreResult<void> sync_file(int fd);
// Publishes a new key's pending credential file; a file already under its name is refused.
StoreResult<void> write_pending_credential(const KeyStore& store, const CredentialFile& file);
// The credential file made durable and checked unchanged, its file kept open.
StoreResult<common::UniqueFd> prepare_provision(const KeyStore& store, const LoadedCredential& loaded);
// Publishes the result file for the daemon's record, or confirms the one there; gives the record
// that stands for the finished creation.
StoreResult<KeyMetadata> record_result(const KeyStore& store, const LoadedCredential& loaded, const KeyMetadata& record);

// One provisioning attempt. A failing step is handed back in the reply's `error`; only a reply
// record that cannot be built fails ("automation.response").
boost::asio::awaitable<AutomationResult<CreationReply>> provision(const AutomationContext& snapshot,
                                                                 const KeyStore& store, LoadedCredential& loaded);

Reply api_keys_create(webshell::AppHandle app, CreateInput input);
Reply api_keys_resume(webshell::AppHandle app, std::string id);

}  // namespace zelk::desktop::automation_keys
