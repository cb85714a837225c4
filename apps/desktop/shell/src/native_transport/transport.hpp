// The native transport: the one interface through which the sign-in flow and the browser-session
// hand-over reach what lies outside their own state (the wall clock, timed waits, the user's
// browser, the host name, the verified native peer to the supervised daemon, the daemon's session
// status and sign-out, the session hand-over and the cloud's native sign-in calls), and the
// program's one implementation of it, `DesktopTransport`.
//
// The native peer is made only for the daemon this program supervises, only after the daemon's
// process was observed through the operating system, and re-checked under "supervisor state"
// before every use. Lock order: the peer slot, then "supervisor state", then the peer's own mutex;
// the release metadata cache lock is taken alone. This module must not keep a daemon connection of
// its own between calls, and it never hands a failure text to the user: the causes are logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/native_records.hpp"
#include "cloud/transport_ops.hpp"
#include "core/client/desktop_peer.hpp"
#include "core/proc/process.hpp"
#include "daemon/supervisor.hpp"
#include "window/open_path.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::native_transport {

inline constexpr std::string_view LOG_TARGET = "zelk_desktop_lib::native_transport";
inline constexpr std::string_view APP_LOG_TARGET = "zelk_desktop_lib";
inline constexpr std::string_view RELEASE_PATH = "/zelk-releases/desktop/";
inline constexpr std::size_t RELEASE_LIMIT = 524288;
inline constexpr std::size_t SUMS_LIMIT = 131072;
inline constexpr std::size_t SIGNATURE_LIMIT = 8192;
inline constexpr std::chrono::seconds RELEASE_FETCH_TIMEOUT{3};
inline constexpr std::string_view SIGN_OUT_PATH = "/v1/licence/sign-out";
inline constexpr std::string_view LICENCE_PATH = "/v1/licence";

using cloud::NativeErrorCode;
using ReleaseMetadata = bridge::client::ReleaseMetadata;

enum class PrepareFailure { Offline, Unusable, Service };
std::string_view debug_name(PrepareFailure failure) noexcept;
// "Unavailable", "DeviceKeyConflict", … (the names the log lines show).
std::string debug_name(NativeErrorCode code);

// The daemon a peer is made for.
struct DaemonBinding {
  std::filesystem::path home;
  std::shared_ptr<const bridge::proc::ObservedProcess> daemon;
  std::uint64_t epoch = 0;
};

struct DaemonAuthStatus {
  std::optional<std::uint64_t> logout_seq;
  std::optional<std::string> sign_pub;
  bool registered_kx_marker = false;
};
struct DaemonSessionIdentity {
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  bool signed_out = false;
};

// The app's install record `auth-install.bin`.
struct InstallRecord {
  std::uint32_t v = 1;
  std::string install_id;
  std::string authority_epoch;
};

// What the transport needs of the account session store.
class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  // Where the session store reads the daemon's device pin and keys: the data folder's `device`
  // folder, which follows the data folder (the store's own folder does not).
  virtual std::filesystem::path daemon_device_folder() const = 0;
  virtual std::expected<void, std::string> clear_never_registered_marker() = 0;
  // Absent, the record, or unreadable.
  virtual std::expected<std::optional<InstallRecord>, std::string> read_install_file() = 0;
  // True when written, false when the file already existed (create-only).
  virtual std::expected<bool, NativeErrorCode> create_install_file(const InstallRecord& record) = 0;
  virtual std::expected<void, std::string> sign_out_after_cli_logout() = 0;
  virtual void publish_status() = 0;
};

// The 19 operations, in their order.
class NativeTransport {
 public:
  virtual ~NativeTransport() = default;
  virtual std::uint64_t now_ms() const = 0;
  virtual boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
  // Blocks until the launcher exits; true when it opened the address.
  virtual bool open_browser(std::string_view url) = 0;
  virtual std::optional<std::string> host_name() const = 0;
  virtual boost::asio::awaitable<std::expected<void, PrepareFailure>> ensure_peer() = 0;
  virtual std::expected<void, NativeErrorCode> adopt_install_id(SessionAccess& session) = 0;
  virtual bool daemon_available() = 0;
  // Nothing when the status cannot be read.
  virtual boost::asio::awaitable<std::optional<DaemonAuthStatus>> daemon_auth_status() = 0;
  virtual boost::asio::awaitable<std::optional<DaemonSessionIdentity>> daemon_signed_out() = 0;
  virtual boost::asio::awaitable<bool> sign_out_daemon() = 0;
  virtual boost::asio::awaitable<void> sign_out_after_cli_logout(SessionAccess& session) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NativeErrorCode>> native_handover(
      std::string expected_install_id, const cloud::NativeTargetDevice& device, std::vector<std::uint8_t> body) = 0;
  virtual boost::asio::awaitable<void> hand_over_to_daemon() = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<cloud::NativeCreateReplyV2>> create_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeCreateRequest request) = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<cloud::NativePollReplyV2>> poll_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativePollRequest request) = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<cloud::NativeRedeemReplyV2>> redeem_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRedeemRequest request) = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<void>> cancel_transaction(cloud::Client client,
                                                                               cloud::DeviceKeys keys,
                                                                               cloud::NativeCancelRequest request,
                                                                               bool legacy) = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<cloud::NativeRefreshReply>> refresh_grant(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRefreshRequest request) = 0;
  virtual boost::asio::awaitable<cloud::NativeResult<cloud::NativeDaemonGrantReply>> daemon_grant(
      cloud::Client client, cloud::DeviceKeys keys, std::string op_id, common::SecretString access_token,
      std::string device_id, std::string install_id) = 0;
};

// Where the transport finds the program's parts when an operation runs. Set-up fills it from the
// window shell's managed states; each lookup is made anew on every call.
struct TransportEnv {
  webshell::AsyncRuntime* runtime = nullptr;
  std::function<std::shared_ptr<daemon::Supervisor>()> supervisor;
  // Nothing while the session store is not set up.
  std::function<SessionAccess*()> session;
  std::function<boost::asio::awaitable<void>()> hand_over;
  std::string version;
  // "https://host[:port]" of the release host, and the CA bundle to trust instead of the system's.
  std::string release_origin;
  std::optional<std::filesystem::path> release_ca;
  std::shared_ptr<window::Opener> opener;
  // Read in turn for the host name.
  std::vector<std::filesystem::path> host_name_files{"/proc/sys/kernel/hostname", "/etc/hostname"};
};

// The release host of this build: the release download base without its "/zelk-releases", or in
// builds with test hooks ZELK_TEST_RELEASE_HOST when set.
std::string default_release_origin();

class DesktopTransport final : public NativeTransport, public std::enable_shared_from_this<DesktopTransport> {
 public:
  explicit DesktopTransport(TransportEnv env) : env_(std::move(env)) {}

  std::uint64_t now_ms() const override;
  boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) override;
  bool open_browser(std::string_view url) override;
  std::optional<std::string> host_name() const override;
  boost::asio::awaitable<std::expected<void, PrepareFailure>> ensure_peer() override;
  std::expected<void, NativeErrorCode> adopt_install_id(SessionAccess& session) override;
  bool daemon_available() override;
  boost::asio::awaitable<std::optional<DaemonAuthStatus>> daemon_auth_status() override;
  boost::asio::awaitable<std::optional<DaemonSessionIdentity>> daemon_signed_out() override;
  boost::asio::awaitable<bool> sign_out_daemon() override;
  boost::asio::awaitable<void> sign_out_after_cli_logout(SessionAccess& session) override;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NativeErrorCode>> native_handover(
      std::string expected_install_id, const cloud::NativeTargetDevice& device,
      std::vector<std::uint8_t> body) override;
  boost::asio::awaitable<void> hand_over_to_daemon() override;
  boost::asio::awaitable<cloud::NativeResult<cloud::NativeCreateReplyV2>> create_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeCreateRequest request) override;
  boost::asio::awaitable<cloud::NativeResult<cloud::NativePollReplyV2>> poll_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativePollRequest request) override;
  boost::asio::awaitable<cloud::NativeResult<cloud::NativeRedeemReplyV2>> redeem_transaction(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRedeemRequest request) override;
  boost::asio::awaitable<cloud::NativeResult<void>> cancel_transaction(cloud::Client client, cloud::DeviceKeys keys,
                                                                       cloud::NativeCancelRequest request,
                                                                       bool legacy) override;
  boost::asio::awaitable<cloud::NativeResult<cloud::NativeRefreshReply>> refresh_grant(
      cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRefreshRequest request) override;
  boost::asio::awaitable<cloud::NativeResult<cloud::NativeDaemonGrantReply>> daemon_grant(
      cloud::Client client, cloud::DeviceKeys keys, std::string op_id, common::SecretString access_token,
      std::string device_id, std::string install_id) override;

  // The building blocks the hand-over shares with ensure_peer.
  boost::asio::awaitable<std::expected<ReleaseMetadata, PrepareFailure>> preflight();
  std::expected<DaemonBinding, NativeErrorCode> bind_daemon();
  boost::asio::awaitable<std::expected<bridge::client::DesktopPeer, NativeErrorCode>> connect_peer(
      const DaemonBinding& binding, const ReleaseMetadata& metadata);

  // Whether release metadata is kept (tests).
  bool has_release_metadata();

 private:
  struct SharedPeer {
    std::mutex mutex;
    bridge::client::DesktopPeer peer;
    explicit SharedPeer(bridge::client::DesktopPeer p) : peer(std::move(p)) {}
  };
  struct BoundPeer {
    DaemonBinding binding;
    std::shared_ptr<SharedPeer> peer;
  };

  std::shared_ptr<daemon::Supervisor> supervisor() const;
  std::expected<void, NativeErrorCode> check_peer(const DaemonBinding& binding, SharedPeer& peer);

  TransportEnv env_;
  std::mutex release_mutex_;
  std::optional<ReleaseMetadata> release_;
  std::mutex slot_mutex_;
  std::optional<BoundPeer> slot_;
};

// The supervisor's current daemon as a binding, checked under "supervisor state"; the error text
// never reaches the user.
std::expected<DaemonBinding, std::string> daemon_client(daemon::Supervisor& supervisor);
// Runs `fn` with "supervisor state" held once the supervisor still has the binding's daemon
// (running, same credential epoch and home, trusted, its observation re-checked); else the text.
std::expected<void, std::string> with_supervisor_for_peer(daemon::Supervisor& supervisor,
                                                          const DaemonBinding& binding,
                                                          const std::function<bool()>& fn);

// Makes the install record carry `install_id` (creates it when absent).
std::expected<void, NativeErrorCode> ensure_install_id(SessionAccess& session, std::string_view install_id);

// The daemon's device out of its HelloAck, under the target device's field rules.
std::optional<cloud::NativeTargetDevice> decode_daemon_device(const common::json::Value& device);
// The hand-over's result for a daemon error code: the 21 codes one to one, anything else
// Unavailable.
NativeErrorCode map_daemon_code(const std::optional<std::string>& code);

// Only an absolute http(s) address with no white space or control characters goes to the opener.
bool browsable_address(std::string_view url);

}  // namespace zelk::desktop::native_transport
