// The strict reading of a stream message, the frame parser and the frame envelope.
#include <array>
#include <initializer_list>

#include "events/protocol.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::events::protocol {
namespace {

constexpr std::string_view kMembersMessage = "unknown or missing event-context field";
// 2^53 - 1: still a safe double, but kept free by the daemon as a marker value.
constexpr std::uint64_t kReservedSeq = kSeqLimit - 1;
// The daemon retains, and replays, at most this many events.
constexpr std::uint64_t kReplayWindow = 200;

using Names = std::initializer_list<std::string_view>;

// The object has exactly these members (no more, no fewer).
bool has_exact_members(const Value& object, Names names) {
  // Equal size plus the presence of each name proves an exact match only because the names in a
  // list are distinct; a name listed twice would let an unknown member through.
  if (object.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// A non-negative integer below 2^53, or the member message of `name`.
std::expected<std::uint64_t, std::string> sequence_member(const Value& frame, std::string_view name) {
  // `at` relies on the member being there, so callers run `has_exact_members` first. A negative
  // number, a fraction or a string gives no integer and ends in the same message as a number that
  // is too large.
  auto n = unsigned_integer(frame.at(name));
  if (!n || *n >= kSeqLimit) return std::unexpected(member_message(name));
  return *n;
}

// The result carries only the generation and the sequence number. The payload is checked here but
// not copied, so whoever needs it must still hold `frame`.
std::expected<EventFrame, std::string> parse_event(const Value& frame, std::string generation) {
  const Value& payload = frame.at("event");
  // The payload is checked before the sequence number, so a broken payload is what gets reported.
  if (auto valid = validate_event(payload); !valid) return std::unexpected(valid.error());
  auto seq = sequence_member(frame, "seq");
  if (!seq) return std::unexpected(seq.error());
  // Event numbers start at 1, so 0 is refused here, although a replay's `through_seq` may be 0.
  if (*seq == 0 || *seq == kReservedSeq) return std::unexpected(std::string("invalid event sequence"));
  return EventFrame{EventFrame::Event{std::move(generation), *seq}};
}

// An empty replay has `from_seq` equal to `through_seq + 1`: with oldest 1, from 201 and through
// 200 the spans are 0 and 200, and it passes. Through 201 with oldest 1 spans 201 and fails. The
// order checks must stand before the subtractions, because the values are unsigned and a
// `from_seq` beyond `through_seq + 1` would wrap to a huge number. An expired cursor must also be
// marked as truncated; the other reset values leave that flag free.
bool replay_bounds_hold(const EventFrame::ReplayBegin& r) {
  // Every value is below 2^53, so none of the sums below can overflow.
  return r.oldest_seq >= 1 && r.from_seq >= 1 && r.oldest_seq <= r.from_seq &&
         r.through_seq != kReservedSeq && r.through_seq + 1 >= r.from_seq &&
         (r.through_seq + 1) - r.from_seq <= kReplayWindow &&
         (r.through_seq + 1) - r.oldest_seq <= kReplayWindow &&
         (r.reset != "cursor_expired" || r.truncated);
}

std::expected<EventFrame, std::string> parse_replay_begin(const Value& frame, std::string generation) {
  EventFrame::ReplayBegin r;
  r.generation = std::move(generation);
  const Value& reset = frame.at("reset");
  if (!reset.is_string()) return std::unexpected(member_message("reset"));
  r.reset = reset.get<std::string>();
  if (r.reset != "none" && r.reset != "cursor_expired" && r.reset != "generation_changed") {
    return std::unexpected(std::string("invalid replay reset"));
  }
  // Each name is paired with the field it fills, so the three numbers share one check and the
  // first bad one, in this order, is the one reported. The pointers lead into the local `r`, which
  // is moved out only after the loop.
  const std::array<std::pair<std::string_view, std::uint64_t*>, 3> bounds = {{
      {"oldest_seq", &r.oldest_seq}, {"from_seq", &r.from_seq}, {"through_seq", &r.through_seq}}};
  for (const auto& [name, slot] : bounds) {
    auto n = sequence_member(frame, name);
    if (!n) return std::unexpected(n.error());
    *slot = *n;
  }
  const Value& truncated = frame.at("truncated");
  if (!truncated.is_boolean()) return std::unexpected(member_message("truncated"));
  r.truncated = truncated.get<bool>();
  // The bounds are compared only once all fields are filled, since the rule ties the numbers to
  // each other and to `reset` and `truncated`.
  if (!replay_bounds_hold(r)) return std::unexpected(std::string("invalid replay bounds"));
  return EventFrame{std::move(r)};
}

}  // namespace

// The lambda names its return type as a reference; without it the string would be copied and the
// function would return a reference to a temporary. The result lives as long as this frame, and
// every alternative of `body` needs a `generation` member for this to compile.
const std::string& EventFrame::generation() const {
  return std::visit([](const auto& frame) -> const std::string& { return frame.generation; }, body);
}

std::string member_message(std::string_view member) {
  std::string text = "invalid ";
  text += member;
  return text;
}

// The sign is tested before the cast, since -1 would otherwise turn into 2^64 - 1. A number held
// as floating point gives none, even when its value is whole.
std::optional<std::uint64_t> unsigned_integer(const Value& value) noexcept {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in the program (a frame made for a late subscriber) may hold signed integers.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::expected<Value, std::string> read_json_object(std::string_view text) {
  // The common reader already refuses repeated names, non-finite numbers, trailing bytes and a
  // 128th open container; which of them it was stays inside.
  auto value =
      common::json::read_value(text, common::json::Bounds{.max_nesting = 127, .lone_surrogates = true}, true);
  if (!value) return std::unexpected(std::string(kInvalidJson));
  return std::move(*value);
}

bool is_generation(std::string_view text) noexcept { return common::is_uuid_v4_text(text); }

// Protocol, type and generation are checked first because every frame type shares them. The exact
// member list depends on the type, so it is checked inside each branch, before the branch reads
// its own members with `at`. A new frame type needs its own branch and full member list.
std::expected<EventFrame, std::string> parse_frame(const Value& frame) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!frame.is_object()) return fail("event frame is not an object");
  auto protocol = frame.find("protocol");
  if (protocol == frame.end() || !protocol->is_string() || protocol->get_ref<const std::string&>() != kFrameProtocol) {
    return fail("unsupported event frame protocol");
  }
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return fail("event frame has no type");
  auto generation = frame.find("generation");
  if (generation == frame.end() || !generation->is_string()) return fail("event frame has no generation");
  const auto& generation_text = generation->get_ref<const std::string&>();
  if (!is_generation(generation_text)) return fail("invalid event frame generation");

  const auto& type_text = type->get_ref<const std::string&>();
  if (type_text == "event") {
    if (!has_exact_members(frame, {"protocol", "type", "generation", "seq", "event"})) return fail(kMembersMessage);
    return parse_event(frame, generation_text);
  }
  if (type_text == "replay.begin") {
    if (!has_exact_members(frame, {"protocol", "type", "generation", "oldest_seq", "from_seq", "through_seq",
                                   "reset", "truncated"})) {
      return fail(kMembersMessage);
    }
    return parse_replay_begin(frame, generation_text);
  }
  if (type_text == "replay.end") {
    if (!has_exact_members(frame, {"protocol", "type", "generation", "through_seq"})) return fail(kMembersMessage);
    // Zero passes here, which lets an empty replay that began with through 0 also end with it.
    auto through = sequence_member(frame, "through_seq");
    if (!through) return std::unexpected(through.error());
    return EventFrame{EventFrame::ReplayEnd{generation_text, *through}};
  }
  return fail("unsupported event frame type");
}

// The frame is copied into the envelope, so the result stays valid after the caller's `frame` is
// gone.
Value frame_envelope(std::string_view context_id, std::uint64_t context_revision,
                     std::uint64_t connection_generation, const Value& frame) {
  Value envelope = Value::object();
  envelope["connection_generation"] = connection_generation;
  envelope["context_id"] = std::string(context_id);
  envelope["context_revision"] = context_revision;
  envelope["frame"] = frame;
  envelope["kind"] = "frame";
  return envelope;
}

// Writes the same members as `frame_envelope`, in the order assigned there, straight to text
// without first copying the frame into a new value. A member added to one of the two must be added
// to the other, or receivers would see different envelopes.
std::string frame_envelope_text(std::string_view context_id, std::uint64_t context_revision,
                                std::uint64_t connection_generation, const Value& frame) {
  common::json::Writer out;
  out.buffer().reserve(512);  // an event's envelope, written without growing
  out.begin_object();
  out.key("connection_generation").uint(connection_generation);
  out.key("context_id").string(context_id);
  out.key("context_revision").uint(context_revision);
  out.key("frame").value(frame);
  out.key("kind").string("frame");
  out.end_object();
  return out.take();
}

}  // namespace zelk::desktop::events::protocol
