// The one request entry of the native SDK: a request is validated strictly, the runtime its
// binding names is discovered and proven, a verified loopback connection opened and its handshake
// checked, the daemon's engine list fetched, and the default engine chosen and proven on disk.
// The answer is a result document (success, or a failure from failure.hpp) with the verified
// engine kept alive beside its bytes; only an invalid request and an internal encoding problem
// are errors. Synchronous on the caller's thread; holds no lock and keeps nothing between calls,
// so any number of calls may run at once. The cancel flag is only ever read here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/client/runtime_client.hpp"
#include "core/sdk/failure.hpp"
#include "core/sdk/request.hpp"
#include "core/sdk_engine/installed_engine.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::sdk {

inline constexpr std::size_t kMaxResultBytes = 65536;
inline constexpr std::chrono::seconds kRequestWindow{180};
inline constexpr std::chrono::seconds kConnectWindow{3};
inline constexpr std::string_view kBrowsersPath = "/v1/browsers";

// What a call fails with when it cannot answer with a document.
enum class CallError : std::uint8_t {
  InvalidRequest = 0,
  Internal = 1,  // the deadline cannot be represented, or a failure document cannot be encoded
};

struct ExecutionResult {
  common::SecretBuffer bytes;  // compact JSON, at most 64 KiB
  std::optional<sdk_engine::VerifiedEngine> engine;  // only in a success document
};

// The deadline of one call on its clock; every wait of the call ends by it.
struct CallTime {
  std::chrono::steady_clock::time_point deadline;
  const common::MonotonicClock& clock;

  // The earlier of the deadline and now + `cap`, as a deadline of the peer checks.
  proc::Deadline capped(std::chrono::steady_clock::duration cap) const;
};

std::expected<ExecutionResult, CallError> execute_v1(std::span<const std::uint8_t> request,
                                                     const std::atomic<bool>& cancel,
                                                     const common::MonotonicClock& clock =
                                                         common::system_monotonic_clock());

std::expected<ExecutionResult, Failure> run_request(const Request& request, const CallTime& time,
                                                    const std::atomic<bool>& cancel);
std::expected<client::HttpConnection, Failure> connect_v1(const V1Binding& binding, const CallTime& time,
                                                          const std::atomic<bool>& cancel);
// Cancelled when the flag is set, timed out at or after the deadline.
std::expected<void, Failure> check(const CallTime& time, const std::atomic<bool>& cancel);
// Compact, keys sorted at every level; above 64 KiB is Internal (and the engine is released).
std::expected<ExecutionResult, CallError> result_from_value(const common::json::Value& value,
                                                            std::optional<sdk_engine::VerifiedEngine> engine);

}  // namespace zelk::bridge::sdk
