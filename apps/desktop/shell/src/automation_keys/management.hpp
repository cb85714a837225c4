// The automation key commands that read and manage keys: the daemon's automation context, one
// page of the daemon's key list, show, rename and revoke of one key, and the local listing of the
// credential files this computer keeps for the current context. Each answers with its compact
// JSON reply text or one automation error code; no reply carries key text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation_keys/credential_files.hpp"
#include "automation_keys/key_store.hpp"
#include "automation_keys/records.hpp"
#include "automation_keys/runner.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

// One local credential as the web UI sees it.
struct LocalKey {
  std::string id;
  std::string name;
  std::vector<Scope> scopes;
  std::uint32_t lifetime_seconds = 0;
  Phase phase = Phase::pending;
  std::string path;
  std::optional<KeyMetadata> key;  // the result's record, else the credential file's, else null

  static constexpr std::string_view json_name = "LocalKey";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &LocalKey::id),
                      json::field("name", &LocalKey::name),
                      json::field("scopes", &LocalKey::scopes),
                      json::field("lifetime_seconds", &LocalKey::lifetime_seconds),
                      json::field("phase", &LocalKey::phase),
                      json::field("path", &LocalKey::path),
                      json::field("key", &LocalKey::key, json::Nullable)};
  }
};

// The local view of a loaded credential: it must pass the credential rules, its result key the
// record check, and neither its path nor its name may carry its key; else "automation.response".
AutomationResult<LocalKey> local_key(const KeyStore& store, const LoadedCredential& loaded);

// The local credentials of `listing_context`, in key id order: every entry of the folder must be
// a credential, a result with its credential, or a publish's temporary; those of other contexts
// are left out.
AutomationResult<std::vector<LocalKey>> local_keys(const KeyStore& store, const Context& listing_context);
std::string write_local_keys(const std::vector<LocalKey>& entries);

std::string write_page(const KeyPage& page);

using Reply = boost::asio::awaitable<AutomationResult<std::string>>;

Reply api_keys_context(webshell::AppHandle app);
Reply api_keys_list(webshell::AppHandle app, std::optional<std::string> cursor);
Reply api_keys_show(webshell::AppHandle app, std::string id, Context expected);
Reply api_keys_rename(webshell::AppHandle app, std::string id, std::string name, Context expected);
Reply api_keys_revoke(webshell::AppHandle app, std::string id, Context expected);
Reply api_keys_local(webshell::AppHandle app);

}  // namespace zelk::desktop::automation_keys
