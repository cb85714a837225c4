// The daemon event stream's wire protocol ("zelk-events/v1"): the strict reading of one text
// message, the frame parser that turns a read value into a typed frame or refuses it with a fixed
// message, the checks of an event's payload (its type table and the walk that refuses private
// member names), and the envelope in which an accepted frame reaches a framed subscriber.
//
// Everything here is a pure function of its input: nothing is stored, nothing is logged, and a
// refusal is an error text, never a fault. The stream's state, its connection and the order in
// which frames may follow one another are not kept here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/common/json.hpp"

namespace zelk::desktop::events::protocol {

using Value = common::json::Value;

inline constexpr std::string_view kFrameProtocol = "zelk-events/v1";
// The one text the strict reader reports, whatever went wrong inside it.
inline constexpr std::string_view kInvalidJson = "invalid unique-key JSON";
// Sequence numbers and replay bounds stay below this (2^53): a web page reads them as doubles.
inline constexpr std::uint64_t kSeqLimit = 9007199254740992ULL;

// A parsed frame; it owns copies of its texts.
struct EventFrame {
  struct Event {
    std::string generation;
    std::uint64_t seq = 0;  // the payload stays in the frame's value, validated and unchanged
    bool operator==(const Event&) const = default;
  };
  struct ReplayBegin {
    std::string generation;
    std::string reset;  // "none", "cursor_expired" or "generation_changed"
    std::uint64_t oldest_seq = 0;
    std::uint64_t from_seq = 0;
    std::uint64_t through_seq = 0;
    bool truncated = false;
    bool operator==(const ReplayBegin&) const = default;
  };
  struct ReplayEnd {
    std::string generation;
    std::uint64_t through_seq = 0;
    bool operator==(const ReplayEnd&) const = default;
  };

  std::variant<Event, ReplayBegin, ReplayEnd> body;

  [[nodiscard]] const std::string& generation() const;
  bool operator==(const EventFrame&) const = default;
};

// Reads one JSON text strictly: standard syntax, a member name at most once per object at any
// depth, integers kept exact (u64/i64), other numbers finite doubles, at most 127 containers open
// at once, only white space after the value. Every refusal is `kInvalidJson`. A \u escape of a
// lone surrogate is standard JSON (a writer that cuts a string inside an emoji makes one): it is
// kept, and written back to the page as the same escape.
std::expected<Value, std::string> read_json_object(std::string_view text);

// Whether a raw subscriber may have the daemon's text. One the page's JSON.parse would not read
// passes as it is; one it would read (lone surrogate escapes, numbers beyond the double range,
// repeated members and any depth included) passes only when no member name in it, at any depth
// and repeats included, marks a secret. Reads without recursion, whatever the depth.
bool raw_text_passes(std::string_view text);

// The daemon's event generation: a lowercase random (version 4, RFC 4122 variant) UUID text.
bool is_generation(std::string_view text) noexcept;

// Checks a read frame and returns it typed, or the message of the first check that fails.
std::expected<EventFrame, std::string> parse_frame(const Value& frame);

// Checks an event frame's payload against the event type table; the payload is never changed.
std::expected<void, std::string> validate_event(const Value& event);

// Whether any object inside `value`, at any depth (its own top level included), has a member
// whose name marks a secret ("token", "refresh", ...). Exact, case-sensitive names only.
bool reject_private_fields(const Value& value);

// {"connection_generation", "context_id", "context_revision", "frame", "kind": "frame"}, members
// in that (ascending) order.
Value frame_envelope(std::string_view context_id, std::uint64_t context_revision,
                     std::uint64_t connection_generation, const Value& frame);
// Its compact text, written straight from `frame` (the same bytes as the value's dump).
std::string frame_envelope_text(std::string_view context_id, std::uint64_t context_revision,
                                std::uint64_t connection_generation, const Value& frame);

// "invalid " and the member's name: the message of a member whose value has the wrong form.
std::string member_message(std::string_view member);

// A JSON integer from 0 to 2^64 - 1, stored signed or unsigned; no fraction, no exponent ("-0"
// is the integer 0).
std::optional<std::uint64_t> unsigned_integer(const Value& value) noexcept;

}  // namespace zelk::desktop::events::protocol
