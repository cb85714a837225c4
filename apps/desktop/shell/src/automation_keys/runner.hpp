// The one way automation key commands reach the daemon. A command takes an `AutomationContext`
// snapshot first (daemon_client.hpp); every request it sends afterwards goes through
// `send_request`, which sends it, and accepts its answer, only while the signed-in identity and the
// daemon are still the ones the snapshot was taken for: the snapshot is checked before the request
// and again after the reply. The provisioning request must name the snapshot's identity, and a
// context reply must report it. Every failure is one automation error code and nothing else; the
// runner logs nothing and passes no detail on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "automation_keys/records.hpp"
#include "daemon/status.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

inline constexpr std::string_view SIGN_IN = "automation.sign_in";
inline constexpr std::string_view CONTEXT_CHANGED = "automation.context_changed";
inline constexpr std::string_view OFFLINE = "automation.offline";
inline constexpr std::string_view RESPONSE = "automation.response";
inline constexpr std::string_view DENIED = "automation.denied";
inline constexpr std::string_view UNCONFIRMED = "automation.unconfirmed";
inline constexpr std::string_view INVALID = "automation.invalid";

inline constexpr std::string_view KEYS_PATH = "/v1/automation/api-keys";
inline constexpr std::string_view CONTEXT_PATH = "/v1/automation/api-keys/context";
inline constexpr std::string_view PROVISION_PATH = "/v1/automation/api-keys/provision";

template <class T>
using AutomationResult = std::expected<T, std::string_view>;

// The signed-in identity as a context, with the revision it had when read.
struct IdentityRevision {
  Context context;
  std::uint64_t revision = 0;
};

// What the runner needs of the account session store, managed beside it as
// `automation_keys::SignedInAccount`.
class SignedInAccount {
 public:
  virtual ~SignedInAccount() = default;
  // A signed-in state is loaded.
  virtual bool is_loaded() const = 0;
  // None when nobody is signed in or the identity is incomplete.
  virtual std::optional<IdentityRevision> identity() const = 0;
};

// One command's snapshot: the daemon home and connection the supervisor reported, the signed-in
// identity, and the application through which the managed states are found.
struct AutomationContext {
  std::filesystem::path daemon_home;
  daemon::DaemonConnection connection;
  IdentityRevision identity;
  webshell::AppHandle app;
};

// Two paths are the same folder when their components are (doubled or trailing "/" aside).
bool same_home(const std::filesystem::path& a, const std::filesystem::path& b);

// Nobody signed in: "automation.sign_in"; another home, connection, identity or revision:
// "automation.context_changed".
AutomationResult<void> check_snapshot(const AutomationContext& snapshot);
// Exactly one JSON value reading strictly as a Context (not checked further); else
// "automation.response".
AutomationResult<Context> read_context_reply(std::string_view body);

boost::asio::awaitable<AutomationResult<api::ApiResponse>> send_request(const AutomationContext& snapshot,
                                                                        const api::ApiRequest& request);

}  // namespace zelk::desktop::automation_keys
