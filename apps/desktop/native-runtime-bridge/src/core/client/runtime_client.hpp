// The verified loopback client of a runtime home's running daemon. It finds the daemon from the
// home's own records, proves from /proc that the process behind them runs the registered,
// signature-checked daemon file and owns the listener the instance record names, connects over a
// TCP connection that the same process is seen to accept, loads the home's bearer token, checks a
// nonce handshake, and then sends bounded HTTP/1.1 requests on that one kept-alive connection.
// Every step re-proves the records, the process, its image, its listener, the connection and the
// token, so a daemon that restarts or is replaced is never talked to with stale trust. Failures
// say nothing about which check failed ("runtime unavailable"); a passed deadline or a raised
// cancel flag is "native operation unavailable". Synchronous, on the caller's thread; no retry and
// no reconnect: after a failure the caller starts again from discovery.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/reply_head.hpp"
#include "core/errors/io_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/proc/loopback.hpp"
#include "core/proc/process.hpp"
#include "core/records/handshake.hpp"
#include "core/records/runtime.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::client {

using proc::Deadline;

inline constexpr std::string_view kOperationUnavailable = "native operation unavailable";
inline constexpr std::size_t kMaxRequestBody = 16384;
inline constexpr std::size_t kMaxTokenFile = 128;
inline constexpr std::string_view kHandshakePath = "/v1/runtime/handshake";
inline constexpr std::string_view kShutdownPath = "/v1/daemon/shutdown";
inline constexpr std::string_view kEngineTicket = "zelk-launch/v1";
inline constexpr std::string_view kPermitHeader = "x-zelk-native-permit";
inline constexpr std::array<std::string_view, 8> kCapabilities{
    "auth.loopback",  "auth.device_code", "auth.install",     "engine.status",
    "engine.install", "engine.ticket",    "profiles.managed", "automation.scoped"};

IoError operation_unavailable();

// A reply whose status was not the expected one. The body is kept for the caller to read the
// daemon's error; it is never printed.
struct HttpFailure {
  std::vector<std::uint8_t> body;
  std::uint16_t status = 0;

  // "native HTTP status <status>".
  std::string text() const;
  // Names the status only.
  std::string debug() const;
};

// What a request can fail with: an I/O error, or, for an unexpected status, an I/O error of kind
// Other (its text the failure's) together with the failure.
struct RequestError {
  IoError error;
  std::optional<HttpFailure> http;

  RequestError(IoError e) : error(std::move(e)) {}  // NOLINT: every I/O error is a request error
  explicit RequestError(HttpFailure failure);
};
template <class T>
using RequestResult = std::expected<T, RequestError>;

// A lowercase version-4 UUID text.
bool uuid(std::string_view text) noexcept;
// The token file's content: 64 lowercase hexadecimal digits, optionally followed by one line feed.
IoResult<common::SecretString> exact_token(std::span<const std::uint8_t> bytes);
// "native operation unavailable" once cancelled or at or past the deadline.
IoResult<void> tick(const Deadline& deadline, const std::atomic<bool>& cancel);
// tick, then a 2 ms sleep.
IoResult<void> pause(const Deadline& deadline, const std::atomic<bool>& cancel);

// A discovered and proven daemon of one home.
class RuntimePeer {
 public:
  // `process`, when given, is an observation the caller already holds of the daemon.
  static IoResult<RuntimePeer> discover(std::string_view home,
                                        std::shared_ptr<const proc::ObservedProcess> process = nullptr);

  RuntimePeer(RuntimePeer&&) noexcept = default;
  RuntimePeer& operator=(RuntimePeer&&) noexcept = default;

  // Re-proves the process, the payload, both records and the listener; any failure closes the
  // peer for good.
  IoResult<void> assert_current();
  // The same, the listener answered from the step's reading of the table, so that a caller that
  // proves its connection in the same step reads the table once.
  IoResult<void> assert_current(proc::StepReading& reading);
  // The home's bearer token, read between two re-proofs.
  IoResult<common::SecretString> token();
  // The same, the first re-proof answered from the reading of the step before it and the second
  // from `after`, which the step after it may go on using.
  IoResult<common::SecretString> token(proc::StepReading& before, proc::StepReading& after);

  const RuntimeDescriptor& descriptor() const noexcept { return descriptor_; }
  const RuntimeInstance& instance() const noexcept { return instance_; }
  const std::shared_ptr<const proc::ObservedProcess>& process() const noexcept { return process_; }
  const installed_files::VerifiedInstalledPayload& payload() const noexcept { return payload_; }
  bool closed() const noexcept { return closed_; }

 private:
  RuntimePeer(installed_files::VerifiedInstalledPayload payload, RuntimeDescriptor descriptor,
              RuntimeInstance instance, protected_files::ProtectedHome home,
              std::shared_ptr<const proc::ObservedProcess> process)
      : payload_(std::move(payload)),
        descriptor_(std::move(descriptor)),
        instance_(std::move(instance)),
        home_(std::move(home)),
        process_(std::move(process)) {}
  IoResult<void> prove(proc::StepReading& reading);

  installed_files::VerifiedInstalledPayload payload_;
  RuntimeDescriptor descriptor_;
  RuntimeInstance instance_;
  protected_files::ProtectedHome home_;
  std::shared_ptr<const proc::ObservedProcess> process_;
  bool closed_ = false;
};

// A proven connection to the daemon, for any number of sequential requests.
class HttpConnection {
 public:
  // Consumes the peer; the caller's deadline bounds the TCP connect.
  static IoResult<HttpConnection> connect(RuntimePeer peer, Deadline deadline);

  HttpConnection(HttpConnection&&) noexcept = default;
  HttpConnection& operator=(HttpConnection&&) noexcept = default;

  // Re-proves the peer and the connection, from one reading of the table.
  IoResult<void> assert_current();
  // Sends a fresh nonce and checks the daemon's answer against the home's records.
  RequestResult<Handshake> handshake(const std::atomic<bool>& cancel);
  // One request ("GET" or "POST", a "/v1/" path, a body of at most 16 KiB, an optional permit);
  // the body of a reply with the expected status (202 for the shutdown path, else 200).
  RequestResult<std::vector<std::uint8_t>> request(std::string_view method, std::string_view path,
                                                   std::span<const std::uint8_t> body,
                                                   std::optional<std::string_view> permit,
                                                   const std::atomic<bool>& cancel);

  const RuntimePeer& peer() const noexcept { return peer_; }
  // The connection's two ends (local = ours), for a permit request.
  const proc::TcpTuple& tuple() const noexcept { return tcp_.tuple(); }
  // The connected socket, for reading its addresses from the system; owned by the connection.
  int native_handle() const noexcept { return tcp_.native_handle(); }

 private:
  HttpConnection(RuntimePeer peer, common::SecretString token, proc::OwnedObservedTcp tcp)
      : peer_(std::move(peer)), token_(std::move(token)), tcp_(std::move(tcp)) {}
  IoResult<void> assert_current(proc::StepReading& reading);
  IoResult<void> prove_turn(const Deadline& deadline, const std::atomic<bool>& cancel);
  IoResult<void> prove_turn(const Deadline& deadline, const std::atomic<bool>& cancel, proc::StepReading& reading);

  RuntimePeer peer_;
  common::SecretString token_;
  proc::OwnedObservedTcp tcp_;
};

}  // namespace zelk::bridge::client
