/*
 * Checks the way of an event stream frame from text to page: the strict JSON reader, the frame
 * checks, and the envelope that wraps an accepted frame. Small builders make valid frames, the
 * tests change a member or two, and the outcome is compared as "ok" or the exact error text.
 * Because the first failing check decides that text, the tables fix the order of the checks as
 * well as their limits. The reader's care for number kinds matters further on, since a sequence
 * number written as 1.0 is refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/protocol.hpp"
#include "events_support.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::events::protocol {
namespace {

using testing::with;
using testing::without;

// A version 4 UUID: its third group starts with 4 and its fourth with a, the two places a
// generation is checked for beyond the plain UUID form.
constexpr std::string_view kGen = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A refused text is recorded as a failure and gives null, so the calling test goes on with a value
// that its own checks then reject.
Value read(std::string_view text) {
  auto v = read_json_object(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// The sequence number is taken as any JSON value, so that tests can pass a string, a double or a
// negative number where an integer belongs.
Value event_frame(Value seq) {
  return Value{{"protocol", "zelk-events/v1"},
               {"type", "event"},
               {"generation", kGen},
               {"seq", std::move(seq)},
               {"event", {{"type", "beta.channel"}, {"at", "2025-01-02T03:04:05Z"}, {"channel", "beta"}}}};
}

// With the defaults only the three numbers decide whether the frame is accepted, which lets the
// bounds cases differ in nothing else.
Value replay_begin(std::uint64_t oldest, std::uint64_t from, std::uint64_t through, std::string reset = "none",
                   bool truncated = false) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "replay.begin"}, {"generation", kGen},
               {"oldest_seq", oldest},         {"from_seq", from},         {"through_seq", through},
               {"reset", reset},               {"truncated", truncated}};
}

std::string outcome(const Value& frame) { return testing::outcome(parse_frame(frame)); }

TEST(EventsStrictReader, RefusesWhatTheStreamMustNeverCarry) {
  struct Case {
    std::string text;
    bool accepted;
  };
  std::vector<Case> cases = {
      {R"({"a":1,"b":2})", true},
      {" {\"a\":[1,2]} \t\r\n", true},  // white space after the value is fine
      {R"({"a":1}x)", false},            // anything else after it is not
      {R"({"a":1} {})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"event":{"kinds":[{"x":1,"y":{"z":2,"z":3}}]}})", false},  // a repeat deep inside
      {R"([{"a":1},{"a":1}])", true},                                 // the same name in two objects
      {R"({"a":1e400})", false},
      {R"({"a":-1e400})", false},
      {R"({"a":NaN})", false},
      {R"({"a":01})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":1,})", false},
      {"", false},
      {"\f{}", false},  // form feed is no JSON white space
      {R"({"a":"\ud83d\ude00"})", true},
      // A lone surrogate is JSON (a string cut inside an emoji): it is read, in either place.
      {R"({"a":"\ud83d"})", true},
      {R"({"a":"x\udc00"})", true},
      {R"({"\ud800":"\ud800\ud800"})", true},
      {"{\"a\":\"\xff\"}", false},  // nor bytes that are not UTF-8
  };
  for (const Case& c : cases) {
    auto v = read_json_object(c.text);
    EXPECT_EQ(v.has_value(), c.accepted) << c.text;
    // Each refusal carries the same text whatever the cause, so a failing case has to be told
    // apart by its input.
    if (!v) {
      EXPECT_EQ(v.error(), "invalid unique-key JSON") << c.text;
    }
  }
}

TEST(EventsStrictReader, KeepsIntegersExactAndOthersAsDoubles) {
  // The values sit at the edges of the integer types: 2^64 - 1 is the largest unsigned one, -2^63
  // the smallest signed one, and 2^64 fits neither and becomes a double. A number written with a
  // fraction stays a double even when it is whole, as 1.0 is.
  Value v = read(R"({"u":18446744073709551615,"i":-9223372036854775808,"big":18446744073709551616,"f":1.0,"s":9007199254740993})");
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["f"].is_number_float());
  // Above 2^53 an integer is still exact, not rounded through a double.
  EXPECT_EQ(v["s"].get<std::uint64_t>(), 9007199254740993ULL);
}

// The outermost container counts towards the limit, and arrays and objects are limited alike.
TEST(EventsStrictReader, OpensAtMost127Containers) {
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    auto nested = [&](std::size_t depth) {
      std::string text;
      // An object can hold the next one only as a member's value, so each level but the innermost
      // opens with a name. A depth of 2 gives {"a":{}}, or [[]] for arrays.
      for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : (i + 1 < depth ? "{\"a\":" : "{");
      for (std::size_t i = 0; i < depth; ++i) text += close;
      return text;
    };
    EXPECT_TRUE(read_json_object(nested(127)).has_value()) << open;
    auto refused = read_json_object(nested(128));
    ASSERT_FALSE(refused.has_value()) << open;
    EXPECT_EQ(refused.error(), "invalid unique-key JSON");
  }
}

TEST(EventsFrame, ChecksRunInTheirOrder) {
  const Value good = event_frame(1);
  struct Case {
    Value frame;
    std::string expected;
  };
  // Several cases break two things at once, and the expected text shows which check comes first. A
  // sequence number has two limits: 2^53 and above, negatives, doubles and strings fail its form
  // as "invalid seq", while 0 and 2^53 - 1 have the right form but are refused as a sequence. That
  // leaves 1 to 2^53 - 2.
  std::vector<Case> cases = {
      {Value::array(), "event frame is not an object"},
      {Value("text"), "event frame is not an object"},
      // An empty object fails at the protocol, the first member looked at.
      {Value::object(), "unsupported event frame protocol"},
      {with(good, "protocol", "zelk-events/v2"), "unsupported event frame protocol"},
      {with(good, "protocol", Value()), "unsupported event frame protocol"},
      {without(good, "type"), "event frame has no type"},
      {with(good, "type", 1), "event frame has no type"},
      // The generation is checked before the type's name.
      {with(with(good, "type", "nope"), "generation", Value()), "event frame has no generation"},
      {with(with(good, "type", "nope"), "generation", "x"), "invalid event frame generation"},
      {with(good, "type", "nope"), "unsupported event frame type"},
      {with(good, "extra", 1), "unknown or missing event-context field"},
      {without(good, "event"), "unknown or missing event-context field"},
      {without(with(good, "type", "replay.end"), "seq"), "unknown or missing event-context field"},
      // The payload is read before the sequence number.
      {with(event_frame(0), "event", Value::object()), "invalid type"},
      {with(good, "event", {{"type", "beta.channel"}, {"token", 1}}), "event contains private field"},
      {event_frame(0), "invalid event sequence"},
      {event_frame(9007199254740991ULL), "invalid event sequence"},
      {event_frame(9007199254740992ULL), "invalid seq"},
      {event_frame(1.0), "invalid seq"},
      {event_frame("1"), "invalid seq"},
      {event_frame(-1), "invalid seq"},
      {event_frame(read("-0")), "invalid event sequence"},  // the integer 0, not a negative one
      {event_frame(9007199254740990ULL), "ok"},
      {good, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.frame), c.expected) << c.frame.dump();
}

TEST(EventsFrame, GenerationIsALowercaseRandomUuid) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted texts are lowercase, in the 8-4-4-4-12 form, with version 4 and a fourth group
  // starting with 8, a or b here. The looser forms that payload UUIDs may have, such as uppercase
  // digits or a urn:uuid: prefix, are refused for a generation.
  std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-8165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // uppercase
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // another variant
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_generation(c.text), c.accepted) << c.text;
    // The same text goes through a whole frame too, which shows that the frame check applies the
    // rule and reports it under its own message.
    EXPECT_EQ(outcome(with(event_frame(1), "generation", c.text)), c.accepted ? "ok" : "invalid event frame generation")
        << c.text;
  }
}

TEST(EventsFrame, ReplayBeginMembersAndBounds) {
  struct Case {
    Value frame;
    std::string expected;
  };
  // An empty replay is written with through_seq one below from_seq, as 5 and 4; one lower still is
  // refused. At most 200 events may lie between oldest_seq and through_seq, both counted: 10 to
  // 209 is 200 and passes, 210 makes 201 and fails, although the replay from 50 on is shorter. The
  // sequence limit holds too, so 2^53 - 1 is refused for a span of only 92. An expired cursor must
  // come with truncated set, while a changed generation need not.
  std::vector<Case> cases = {
      {replay_begin(5, 5, 4), "ok"},  // an empty replay
      {replay_begin(5, 5, 3), "invalid replay bounds"},
      {replay_begin(1, 1, 200), "ok"},
      {replay_begin(1, 1, 201), "invalid replay bounds"},
      // The daemon's retained span counts as well as the replay's own length.
      {replay_begin(10, 50, 209), "ok"},
      {replay_begin(10, 50, 210), "invalid replay bounds"},
      {replay_begin(0, 1, 1), "invalid replay bounds"},
      {replay_begin(1, 0, 0), "invalid replay bounds"},
      {replay_begin(6, 5, 5), "invalid replay bounds"},
      {replay_begin(9007199254740900ULL, 9007199254740900ULL, 9007199254740991ULL), "invalid replay bounds"},
      {replay_begin(9007199254740900ULL, 9007199254740950ULL, 9007199254740990ULL), "ok"},
      {replay_begin(1, 1, 1, "cursor_expired", false), "invalid replay bounds"},
      {replay_begin(1, 1, 1, "cursor_expired", true), "ok"},
      {replay_begin(1, 1, 1, "generation_changed", false), "ok"},
      {replay_begin(1, 1, 1, "reset"), "invalid replay reset"},
      {with(replay_begin(1, 1, 1), "reset", Value()), "invalid reset"},
      // Member forms are checked in order: reset, oldest_seq, from_seq, through_seq, truncated.
      {with(with(replay_begin(1, 1, 1), "reset", 1), "oldest_seq", "1"), "invalid reset"},
      {with(with(replay_begin(1, 1, 1), "oldest_seq", -1), "from_seq", "1"), "invalid oldest_seq"},
      {with(with(replay_begin(1, 1, 1), "from_seq", 1.5), "through_seq", "1"), "invalid from_seq"},
      {with(with(replay_begin(1, 1, 1), "through_seq", 9007199254740992ULL), "truncated", 0), "invalid through_seq"},
      {with(replay_begin(1, 1, 1), "truncated", 0), "invalid truncated"},
      {without(replay_begin(1, 1, 1), "truncated"), "unknown or missing event-context field"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.frame), c.expected) << c.frame.dump();
}

TEST(EventsFrame, ReplayEndTakesAnyThroughBelowTheLimit) {
  // Zero is accepted here, unlike in an event's own sequence number, and so is 2^53 - 1, one more
  // than an event may carry. Only the form of the number is checked, so the first refused value is
  // 2^53.
  Value end = {{"protocol", "zelk-events/v1"}, {"type", "replay.end"}, {"generation", kGen}, {"through_seq", 0}};
  auto parsed = parse_frame(end);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->body, (decltype(parsed->body){EventFrame::ReplayEnd{std::string(kGen), 0}}));
  EXPECT_EQ(outcome(with(end, "through_seq", 9007199254740991ULL)), "ok");
  EXPECT_EQ(outcome(with(end, "through_seq", 9007199254740992ULL)), "invalid through_seq");
  EXPECT_EQ(outcome(with(end, "through_seq", Value())), "invalid through_seq");
}

TEST(EventsFrame, AcceptedFramesComeOutTypedAndEnvelopedInNameOrder) {
  // Members arrive in any order; the envelope lists them, and its own, in ascending name order.
  const std::string wire =
      R"({"type":"event","seq":7,"protocol":"zelk-events/v1","generation":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("event":{"type":"daemon.log","message":"hi","level":"info","at":"2025-01-02T03:04:05+01:00"}})";
  Value frame = read(wire);
  auto parsed = parse_frame(frame);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(std::holds_alternative<EventFrame::Event>(parsed->body));
  const auto& event = std::get<EventFrame::Event>(parsed->body);
  EXPECT_EQ(event.seq, 7u);
  EXPECT_EQ(parsed->generation(), kGen);

  // The revision 3 and the connection generation 9 differ so that swapped arguments would show in
  // the text below.
  Value envelope = frame_envelope("ctx-1", 3, 9, frame);
  // The text the pages get is written straight from the frame: the same bytes as the dump.
  EXPECT_EQ(frame_envelope_text("ctx-1", 3, 9, frame), common::json::dump_compact(envelope));
  // The whole text is compared byte by byte, so a change in member order, spacing or escaping
  // fails here even when the JSON means the same.
  EXPECT_EQ(common::json::dump_compact(envelope),
            R"({"connection_generation":9,"context_id":"ctx-1","context_revision":3,"frame":)"
            R"({"event":{"at":"2025-01-02T03:04:05+01:00","level":"info","message":"hi","type":"daemon.log"},)"
            R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e","protocol":"zelk-events/v1","seq":7,"type":"event"},)"
            R"("kind":"frame"})");

  // A lone surrogate in a payload's text passes the checks and leaves as the escape it came as.
  const std::string cut = R"({"at":"2025-01-02T03:04:05Z","level":"info","message":"cut \ud83d|\uDC00|\ud83d\ude00|\ud800\u0041","type":"daemon.log"})";
  Value odd = with(frame, "event", read(cut));
  ASSERT_TRUE(parse_frame(odd)) << parse_frame(odd).error();
  // The quote and the accented letter in the context id make sure that the directly written text
  // escapes the id just as the dump does.
  EXPECT_EQ(frame_envelope_text("ctx-\"1\u00e9", 3, 9, odd), common::json::dump_compact(frame_envelope("ctx-\"1\u00e9", 3, 9, odd)));
  EXPECT_EQ(common::json::dump_compact(frame_envelope("ctx-1", 3, 9, odd)["frame"]["event"]),
            R"({"at":"2025-01-02T03:04:05Z","level":"info","message":"cut \ud83d|\udc00|)"
            "\xF0\x9F\x98\x80"  // a whole pair is the character itself
            R"(|\ud800A","type":"daemon.log"})");

  // Three different numbers show that oldest, from and through each land in their own field. The
  // frame is valid because truncated goes with the expired cursor and 3 to 10 is a short span.
  auto begin = parse_frame(replay_begin(3, 4, 10, "cursor_expired", true));
  ASSERT_TRUE(begin) << begin.error();
  EXPECT_EQ(begin->body,
            (decltype(begin->body){EventFrame::ReplayBegin{std::string(kGen), "cursor_expired", 3, 4, 10, true}}));
}

}  // namespace
}  // namespace zelk::desktop::events::protocol
