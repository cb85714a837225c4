// The plain request layer of the cloud API client: the shared `CloudClient` (origin, user agent
// and HTTPS settings), sending one JSON request (`send_json`), reading the cloud's error replies
// into a `CommandError` (`error_from_reply`, `check_status`), and the small requests built on
// them: a POST without reply body, the session token pair, the password session's refresh and the
// device registration with its records. Nothing here caches, retries or queues; callers decide.
//
// The calls block the thread that makes them for at most the client's total time-out; run them
// on the blocking pool (`cloud/transport_ops.hpp` does so for the sign-in operations).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native_records.hpp"
#include "commands/error.hpp"
#include "net/https.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::cloud {

using commands::CommandError;

// Replies are read up to this many bytes; a longer one is refused without being buffered whole.
inline constexpr std::size_t kReplyCap = 65'536;
inline constexpr std::chrono::seconds kRequestTimeout{15};

struct CloudClient {
  std::string origin;      // the API base URL without trailing "/"
  std::string user_agent;  // "ZelkDesktop/{version} (linux)"
  net::ClientOptions http;
  // Plain http is accepted only for a loopback host, and only in builds that honour test
  // settings; everywhere else the origin must be https, so tokens and proofs never travel bare.
  bool allow_plain_loopback = false;
  // Where proof times and nonces come from.
  const common::WallClock* clock = &common::system_wall_clock();
  common::RandomSource* random = &common::system_random();

  // The client of a program run: 15 s total time-out, the system trust store (in test builds,
  // the CA bundle named by ZELK_TEST_CLOUD_CA when set), no redirects.
  static std::shared_ptr<const CloudClient> create(std::string_view origin, std::string_view app_version);
  // The same with explicit HTTP settings and scheme rule (tests).
  static std::shared_ptr<const CloudClient> create(std::string_view origin, std::string_view app_version,
                                                   net::ClientOptions http, bool allow_plain_loopback);
};

// Whether a URL's scheme and host may carry this program's requests: https, or http to a
// loopback host where the client allows it.
bool scheme_allowed(const net::UrlParts& url, bool allow_plain_loopback) noexcept;

// The User-Agent value sent: the client's, or "ZelkDesktop" when that is not a valid header value.
std::string_view user_agent_header(const CloudClient& client) noexcept;

// Sends one request to origin + path. `body_json` is compact JSON text sent with Content-Type
// application/json; `bearer` becomes the Authorization header. Any status that arrives is a reply;
// its body is gathered up to `kReplyCap` (a longer or broken body counts as unreadable).
std::expected<net::Reply, CommandError> send_json(const CloudClient& client, std::string_view method,
                                                  std::string_view path, const common::SecretString* body_json,
                                                  const common::SecretString* bearer);

// The compact text of a writer holding secrets, moved into wiped storage; the writer's buffer is
// wiped.
common::SecretString take_secret(common::json::Writer& writer);

// The body as text (invalid UTF-8 replaced); an unreadable or over-long body counts as empty.
std::string reply_text(const net::Reply& reply);

// A 2xx reply passes without its body being read; any other becomes `error_from_reply`.
std::expected<void, CommandError> check_status(const net::Reply& reply, std::string_view path);
// The cloud's error body (`{"error": "code", "message", "details"}` or
// `{"error": {"code", "message", "details"}}`), else "http_{status}" / "{path} answered {status}".
CommandError error_from_reply(std::string_view path, std::uint16_t status, std::string_view body_text);
// "{path}: response is not the expected JSON ({parser message})".
CommandError invalid_response(std::string_view path, std::uint16_t status, const common::json::Error& error);

std::expected<void, CommandError> post_json_no_content(const CloudClient& client, std::string_view path,
                                                       const common::SecretString* body_json,
                                                       const common::SecretString* bearer);

// The token pair of a session refresh. Unlisted keys are ignored; a key given twice is refused.
struct RefreshReply {
  common::SecretString access;
  common::SecretString refresh;
  static constexpr std::string_view json_name = "RefreshReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("access", &RefreshReply::access), json::field("refresh", &RefreshReply::refresh)};
  }
};

std::expected<RefreshReply, CommandError> request_session_tokens(const CloudClient& client, std::string_view path,
                                                                 const common::SecretString* body_json,
                                                                 const common::SecretString* bearer);
// POST /v1/auth/refresh with {"device_id", "refresh"}.
std::expected<RefreshReply, CommandError> refresh(const CloudClient& client, std::string_view refresh_token,
                                                  std::string_view device_id);

// The registration record: the device record of the sign-in, written by the same writer.
using DeviceRegistration = NativeTargetDevice;
// The registration as one compact JSON object (device_id, sign_pub, kx_pub, hw_hash, platform,
// app_version, then kx_guard only when set).
common::SecretString registration_json(const DeviceRegistration& registration);

// The cloud's record of one registered device; its texts are not checked further.
struct Device {
  std::string device_id;
  std::string platform;
  std::string app_version;
  std::string first_seen;
  std::string last_seen;
  std::optional<std::string> free_workspace_id;
  std::optional<std::string> hw_hash;

  static constexpr std::string_view json_name = "Device";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("device_id", &Device::device_id),
                      json::field("platform", &Device::platform),
                      json::field("app_version", &Device::app_version),
                      json::field("first_seen", &Device::first_seen),
                      json::field("last_seen", &Device::last_seen),
                      json::field("free_workspace_id", &Device::free_workspace_id, json::Defaulted | json::Nullable),
                      json::field("hw_hash", &Device::hw_hash, json::Defaulted | json::Nullable)};
  }
};

struct DeviceReply {
  Device device;
  static constexpr std::string_view json_name = "DeviceReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() { return std::tuple{common::json::field("device", &DeviceReply::device)}; }
};

// POST /v1/devices with the registration.
std::expected<DeviceReply, CommandError> register_device(const CloudClient& client,
                                                         const common::SecretString* bearer,
                                                         const DeviceRegistration& registration);

}  // namespace zelk::desktop::cloud
