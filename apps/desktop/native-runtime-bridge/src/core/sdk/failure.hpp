// The failures of an accepted SDK request: a message for people, a stable code for programs, the
// next action a caller should offer and a status in the style of HTTP, from one fixed table. An
// I/O error or a refused daemon reply becomes a failure through `Failure::from_io`, an engine
// refusal through `Failure::from_engine`; the daemon's own error text never passes through. A
// failure travels back as an ordinary result document ("ok": false), never as an error kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client/runtime_client.hpp"
#include "core/sdk_engine/installed_engine.hpp"
#include "zelk/common/json.hpp"

namespace zelk::bridge::sdk {

inline constexpr std::string_view kClientSchema = "zelk-runtime-client/v1";
inline constexpr std::string_view kResolveOperation = "resolve-direct-engine";
inline constexpr std::size_t kMaxFailureMessageBytes = 240;

struct Failure {
  std::string message;
  std::string_view code;
  std::string_view action;
  std::uint16_t status = 0;

  static Failure unavailable();       // "runtime.not_running", 503
  static Failure invalid_response();  // "runtime.invalid_response", 502
  static Failure transport();         // "runtime.transport", 502
  static Failure storage();           // "runtime.storage", 500
  static Failure cancelled();         // "runtime.cancelled", 499
  static Failure timed_out();         // "runtime.timeout", 504
  static Failure conflict();          // "runtime.conflict", 409

  // The failure an error stands for. A raised flag wins over everything, then a time-out, then
  // the daemon's error reply read against the reply table; the flag is read once, first.
  static Failure from_io(client::RequestError error, const std::atomic<bool>& cancel);
  // The engine rows: the engine error's own message (cut to 240 bytes on a character boundary).
  static Failure from_engine(const sdk_engine::EngineError& error);

  bool operator==(const Failure&) const = default;
};

// The failure a daemon's error reply of this status names, or the transport failure for a body
// out of form or a pair the table does not hold.
Failure from_error_reply(std::uint16_t status, std::span<const std::uint8_t> body);

// {"failure":{"details":{"next_action"},"error","message"},"nonce","ok":false,"operation",
// "schema","status"}.
common::json::Value failure_document(const Failure& failure, std::string_view nonce);

}  // namespace zelk::bridge::sdk
