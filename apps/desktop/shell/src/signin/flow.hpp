// The browser sign-in flow of one attempt: create the cloud transaction, show its user code and
// open the account web page, poll until the user approves, redeem, and install the session. Each
// step's progress is written to `signin.bin` before the next cloud call, so a restart resumes at
// the same step with the same ids. Every cloud reply is checked against the attempt counter
// before anything is written or opened: a cancelled or replaced attempt leaves nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/native_signin.hpp"
#include "signin/outcome.hpp"
#include "signin/retry.hpp"
#include "signin/signin_file.hpp"

namespace zelk::desktop::session {
class SessionManager;
}
namespace zelk::webshell {
class AsyncRuntime;
}
namespace zelk::desktop::native_transport {
class NativeTransport;
}

namespace zelk::desktop::signin {

class Signin;

// The device credentials of one sign-in request, computed afresh before each cloud call.
struct DeviceParts {
  const device::DeviceIdentity* identity = nullptr;
  std::shared_ptr<const cloud::CloudClient> cloud;
  common::secret_store::SecretStore store;
  std::string version;
  std::optional<std::string> expected_account;
};
enum class DevicePartsFailure { Unavailable, Busy, Unauthorized, DeviceKeyConflict };
std::string_view debug_name(DevicePartsFailure failure) noexcept;
std::expected<DeviceParts, DevicePartsFailure> device_parts(session::SessionManager& sessions);

// The device registration record sent with the create call and used to install the session.
std::expected<cloud::NativeTargetDevice, cloud::NativeErrorCode> device_record(const DeviceParts& parts);

// The host name made fit for the cloud: control characters dropped, trimmed, at most 120
// characters; "Zelk on Linux" when nothing printable remains.
std::string device_name(const std::optional<std::string>& host_name);

// "{authorise address}#code={user code}".
std::string authorize_address();
std::string browser_address(std::string_view user_code);

struct PollFields {
  std::string transaction_id;
  std::string install_id;
  std::string device_id;
  common::SecretString transaction_code;
};
// The poll fields of the record's transaction; a stop when there is none or the credentials are
// unusable.
std::expected<PollFields, Stop> transaction_request(session::SessionManager& sessions, const SigninFile& record);

struct StatusUpdate;
StatusUpdate awaiting_browser_update(const Transaction& transaction);

// Runs the attempt from the record's step. The run time is where blocking work (the browser
// launcher) goes.
boost::asio::awaitable<FlowOutcome> run_browser_flow(Signin& signin, session::SessionManager& sessions,
                                                     webshell::AsyncRuntime& runtime, std::uint64_t attempt,
                                                     SigninFile& record);

// Cancels a transaction in the cloud under the "cancel" policy; logs, never fails.
boost::asio::awaitable<void> cancel_transaction(native_transport::NativeTransport& transport,
                                                session::SessionManager& sessions, std::string install_id,
                                                Transaction transaction);

// A transaction to cancel: the install and device it was made for (none: this device's current
// id), and whether it belongs to the older protocol, whose cancel reply has another form.
struct CloudCancel {
  std::string install_id;
  std::optional<std::string> device_id;
  std::string transaction_id;
  common::SecretString transaction_code;
  bool legacy = false;
};
// The cancel under the plain retry form of `policy`; stops at once when the device credentials
// are unusable.
boost::asio::awaitable<void> cancel_in_cloud(native_transport::NativeTransport& transport,
                                             session::SessionManager& sessions, CloudCancel what, RetryPolicy policy);

}  // namespace zelk::desktop::signin
