// The event stream's sequencer, end statuses, retained window and state changes, driven by
// scripted frame lists against a stream whose publisher records what the page would receive.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "events/stream.hpp"
#include "events_support.hpp"

namespace zelk::desktop::events {
namespace {

using protocol::testing::outcome;
// The frame builders default to the first id, and Rig::feed passes that same one to apply_frame,
// so a frame built with the second belongs to a generation the connection does not expect.
constexpr std::string_view kGen = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr std::string_view kOtherGen = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The replay range includes both ends, so an empty replay has a through one below its from:
// begin_frame(1, 1, 0) replays nothing and leaves 1 as the next event due.
Value begin_frame(std::uint64_t oldest, std::uint64_t from, std::uint64_t through, std::string_view reset = "none",
                  bool truncated = false, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "replay.begin"}, {"generation", std::string(gen)},
               {"oldest_seq", oldest}, {"from_seq", from}, {"through_seq", through},
               {"reset", std::string(reset)}, {"truncated", truncated}};
}
Value event_frame(std::uint64_t seq, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "event"}, {"generation", std::string(gen)}, {"seq", seq},
               {"event", Value{{"type", "daemon.log"}, {"at", "2025-01-02T03:04:05Z"}, {"level", "info"},
                               {"message", "m"}}}};
}
Value end_frame(std::uint64_t through, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "replay.end"}, {"generation", std::string(gen)},
               {"through_seq", through}};
}

// A stream in framed mode with a recording publisher, and one connection's sequencer.
struct Rig {
  boost::asio::io_context io;
  std::shared_ptr<EventStream> stream = std::make_shared<EventStream>(io.get_executor());
  std::vector<Value> sent;
  Sequencer seq;
  OpenStream open;
  bool refuse = false;

  // The publisher captures this, so a Rig has to stay at its address for as long as the stream may
  // publish.
  Rig() {
    stream->attach([this](const Value& v) -> Outcome {
      if (refuse) return std::unexpected(std::string("refused"));
      sent.push_back(v);
      return {};
    }, nullptr);
    // The state and the open stream get the same context id and attempt. The 3 is a visible
    // starting point: one reset(false) must leave 4.
    stream->with_state([&](EventStreamState& s) {
      s.mode = RelayMode::Framed;
      s.context_id = "ctx";
      s.attempt = 3;
      open.context_id = s.context_id;
      open.attempt = s.attempt;
      open.principal = session::PrincipalSignedOut{};
    });
  }
  // Sets both sides of a resumed connection: the cursor the sequencer holds the replay against,
  // and the cursor and generation the stream already has. Without this call a replay that starts
  // above 1 counts as a gap.
  void resume_from(std::uint64_t cursor) {
    seq.resume_cursor.emplace(std::string(kGen), cursor);
    stream->with_state([&](EventStreamState& s) {
      s.stream_generation = std::string(kGen);
      s.cursor = cursor;
    });
  }
  // Feeds frames until one is refused; "ok" or the refusal.
  std::string feed(const std::vector<Value>& frames) {
    // Stops at the first refusal; what was published before it stays in sent. The sequencer
    // belongs to the rig, so a later call goes on where this one ended.
    for (const Value& f : frames) {
      auto parsed = protocol::parse_frame(f);
      // The prefix keeps the parser's refusals apart from the sequencer's: a case that expects a
      // bare events.invalid_frame fails if its frame does not even parse.
      if (!parsed) return "parse: " + parsed.error();
      auto r = stream->with_state([&](EventStreamState& s) { return apply_frame(*stream, s, seq, *parsed, f, kGen, open); });
      if (!r) return r.error();
    }
    return "ok";
  }
  EventStreamState state() { return stream->with_state([](EventStreamState& s) { return s; }); }
  // The "state"/"code" of every status record sent, and "frame:<type>[:seq]" for envelopes.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const Value& v : sent) {
      if (v.at("kind") == "state") {
        // A status record carries code even when it is null, and at() would throw if it were
        // missing. A null code adds no slash, which gives "ready" but "reset/events.gap".
        out.push_back(v.at("state").get<std::string>() + (v.at("code").is_null() ? "" : "/" + v.at("code").get<std::string>()));
      } else {
        const Value& f = v.at("frame");
        std::string t = "frame:" + f.at("type").get<std::string>();
        if (f.contains("seq")) t += ":" + std::to_string(f.at("seq").get<std::uint64_t>());
        out.push_back(t);
      }
    }
    return out;
  }
};

std::vector<Value> events(std::uint64_t from, std::uint64_t through) {
  std::vector<Value> out;
  for (std::uint64_t s = from; s <= through; ++s) out.push_back(event_frame(s));
  return out;
}
std::vector<Value> cat(std::vector<Value> a, const std::vector<Value>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With a cursor of 10 the next event due is 11. A replay from 11 fits, also when empty (11 through
// 10). One from 12 leaves 11 missing and passes only when marked truncated, after a reset; one
// from 10 repeats an event and is refused. cursor_expired is accepted with oldest 12, since 11 is
// gone, but not with oldest 11, where the cursor could still be served. Without a cursor, the
// replay has to start at 1 or be marked truncated.
TEST(EventsSequence, ReplayBeginMustFitTheCursorSent) {
  struct Case {
    std::optional<std::uint64_t> cursor;
    Value begin;
    std::string expected;
    std::vector<std::string> statuses;  // the reset sent before the frame, if any
  } cases[] = {
      {std::nullopt, begin_frame(1, 1, 0), "ok", {}},
      {std::nullopt, begin_frame(1, 5, 4), "events.invalid_frame", {}},
      {std::nullopt, begin_frame(1, 5, 4, "none", true), "ok", {"reset/events.gap"}},
      {std::nullopt, begin_frame(12, 12, 15, "cursor_expired", true), "events.invalid_frame", {}},
      {10, begin_frame(3, 11, 15), "ok", {}},
      {10, begin_frame(3, 12, 15, "none", true), "ok", {"reset/events.gap"}},
      {10, begin_frame(3, 12, 15), "events.invalid_frame", {}},
      {10, begin_frame(3, 10, 9), "events.invalid_frame", {}},
      {10, begin_frame(11, 11, 10), "ok", {}},
      {10, begin_frame(12, 12, 15, "cursor_expired", true), "ok", {"reset/events.gap"}},
      {10, begin_frame(11, 11, 15, "cursor_expired", true), "events.invalid_frame", {}},
      {10, begin_frame(1, 1, 15, "generation_changed", true), "events.invalid_frame", {}},
      {std::nullopt, begin_frame(1, 1, 0, "none", false, kOtherGen), "events.invalid_frame", {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.cursor) rig.resume_from(*c.cursor);
    EXPECT_EQ(rig.feed({c.begin}), c.expected) << c.begin.dump();
    // A refused begin frame must leave the trace empty: nothing is published for it, not even a
    // reset.
    std::vector<std::string> expected_trace = c.statuses;
    if (c.expected == "ok") expected_trace.push_back("frame:replay.begin");
    EXPECT_EQ(rig.trace(), expected_trace) << c.begin.dump();
    if (c.statuses.empty() == false) {
      // The reset drops the cursor to 0 even where the connection resumed at 10. The flag matters
      // later, when replay_retained reports it as truncated.
      EXPECT_EQ(rig.state().cursor, 0u);
      EXPECT_TRUE(rig.state().replay_reset);
    }
  }
}

// Each list is valid up to the frame under test. In "event past the replay" number 3 follows 2
// without a hole, yet it is refused because the replay ends at 2 and replay.end is still due. In
// "replay.end too early" the 3 matches the announced range, but event 3 never came.
TEST(EventsSequence, FramesOutOfPlaceAreRefused) {
  struct Case {
    const char* name;
    std::vector<Value> frames;
    std::string expected;
  } cases[] = {
      {"event first", {event_frame(1)}, "events.invalid_frame"},
      {"replay.end first", {end_frame(0)}, "events.invalid_frame"},
      {"second replay.begin", {begin_frame(1, 1, 0), begin_frame(1, 1, 0)}, "events.invalid_frame"},
      {"event past the replay", cat({begin_frame(1, 1, 2)}, events(1, 3)), "events.invalid_frame"},
      {"replay.end too early", cat({begin_frame(1, 1, 3)}, cat(events(1, 2), {end_frame(3)})), "events.invalid_frame"},
      {"a skipped live event", cat(cat({begin_frame(1, 1, 2)}, events(1, 2)), {end_frame(2), event_frame(3), event_frame(5)}),
       "events.invalid_frame"},
      {"an event of another generation", {begin_frame(1, 1, 0), end_frame(0), event_frame(1, kOtherGen)},
       "events.invalid_frame"},
      {"second replay.end", {begin_frame(1, 1, 0), end_frame(0), end_frame(0)}, "events.invalid_frame"},
      {"in order", cat(cat({begin_frame(1, 1, 2)}, events(1, 2)), {end_frame(2), event_frame(3), event_frame(4)}), "ok"},
  };
  for (const auto& c : cases) {
    Rig rig;
    EXPECT_EQ(rig.feed(c.frames), c.expected) << c.name;
  }
}

// The events of an open replay are published while the cursor waits for replay.end; after that
// each live event moves it. Here it stays at 10 through events 11 to 15, then becomes 15, then 17.
TEST(EventsSequence, CursorMovesAtTheReplayEndAndWithLiveEvents) {
  Rig rig;
  rig.resume_from(10);
  ASSERT_EQ(rig.feed(cat({begin_frame(3, 11, 15)}, events(11, 15))), "ok");
  EXPECT_EQ(rig.state().cursor, 10u);  // events inside a replay do not move it
  EXPECT_TRUE(rig.state().replay_open);
  // Only the state says connecting; no record is published for it, which is why ready lands at
  // index 7 of the trace below.
  EXPECT_EQ(rig.state().status, (Status{"connecting", std::nullopt}));
  ASSERT_EQ(rig.feed({end_frame(15)}), "ok");
  EXPECT_EQ(rig.state().cursor, 15u);
  EXPECT_EQ(rig.feed(events(16, 17)), "ok");
  EXPECT_EQ(rig.state().cursor, 17u);
  EXPECT_EQ(rig.trace().back(), "frame:event:17");
  EXPECT_EQ(rig.trace()[7], "ready");  // begin, 11..15, end, ready
}

TEST(EventsSequence, AnEventWhoseSendingFailsDoesNotMoveTheCursor) {
  Rig rig;
  ASSERT_EQ(rig.feed({begin_frame(1, 1, 0), end_frame(0)}), "ok");
  // Turned on only after the replay is closed, so just the sending of event 1 can fail. The
  // publisher's own text comes back unchanged.
  rig.refuse = true;
  EXPECT_EQ(rig.feed({event_frame(1)}), "refused");
  EXPECT_EQ(rig.state().cursor, 0u);
}

TEST(EventsSequence, RetainedWindowKeepsTheLast200) {
  Rig rig;
  ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 250))), "ok");
  const auto s = rig.state();
  // 250 events with room for 200 leave 51 to 250, since 250 - 200 + 1 = 51. Trimming the front
  // does not touch the cursor.
  ASSERT_EQ(s.retained.size(), 200u);
  EXPECT_EQ(s.retained.front().at("seq"), 51);
  EXPECT_EQ(s.retained.back().at("seq"), 250);
  EXPECT_EQ(s.cursor, 250u);
}

TEST(EventsSequence, AnotherGenerationResetsWithContextChanged) {
  Rig rig;
  // The sequencer has no resume cursor, so the replay from 1 fits by itself; the reset comes from
  // the stored generation, which differs from the frame's. The old event 7 has to leave the
  // window, or it would mix the numbers of two generations.
  rig.stream->with_state([](EventStreamState& s) {
    s.stream_generation = std::string(kOtherGen);
    s.cursor = 7;
    s.retained = {event_frame(7, kOtherGen)};
  });
  ASSERT_EQ(rig.feed({begin_frame(1, 1, 1), event_frame(1)}), "ok");
  EXPECT_EQ(rig.trace(), (std::vector<std::string>{"reset/events.context_changed", "frame:replay.begin", "frame:event:1"}));
  EXPECT_EQ(rig.state().stream_generation, std::string(kGen));
  ASSERT_EQ(rig.state().retained.size(), 1u);
}

// A lost or failed connection keeps cursor, window and generation, which a later one can resume
// from. A gap clears cursor and window, and a changed context clears the generation as well. The
// plain text of a failed connect is reported as disconnected, without a code.
TEST(EventsSequence, EndStatusesAndTheRollbackOfAnOpenReplay) {
  struct Case {
    std::string outcome;
    std::string status;
    std::uint64_t cursor;
    std::size_t retained;
    bool generation_kept;
  } cases[] = {
      {"events.disconnected", "disconnected", 10, 2, true},
      {"events.invalid_frame", "error/events.invalid_frame", 10, 2, true},
      {"events.unsupported", "error/events.unsupported", 10, 2, true},
      {"events.gap", "reset/events.gap", 0, 0, true},
      {"events.context_changed", "reset/events.context_changed", 0, 0, false},
      {"websocket connect: refused", "disconnected", 10, 2, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.resume_from(10);
    // The three replayed events bring this window from two to five, and the rollback has to cut it
    // back. The cursor needs none, since an open replay never moved it from 10.
    rig.stream->with_state([](EventStreamState& s) { s.retained = {event_frame(9), event_frame(10)}; });
    // A replay from 11 to 15 that ends after 13: what it added is rolled back.
    ASSERT_EQ(rig.feed(cat({begin_frame(3, 11, 15)}, events(11, 13))), "ok");
    rig.sent.clear();
    auto r = rig.stream->with_state([&](EventStreamState& s) { return apply_end_status(*rig.stream, s, c.outcome); });
    ASSERT_TRUE(r) << c.outcome;
    EXPECT_EQ(rig.trace(), std::vector<std::string>{c.status}) << c.outcome;
    const auto s = rig.state();
    EXPECT_EQ(s.cursor, c.cursor) << c.outcome;
    EXPECT_EQ(s.retained.size(), c.retained) << c.outcome;
    EXPECT_EQ(s.stream_generation.has_value(), c.generation_kept) << c.outcome;
    EXPECT_FALSE(s.replay_open);
    EXPECT_FALSE(s.open_stream);
  }
}

TEST(EventsSequence, LateSubscriberGetsTheRetainedWindowShapedAsAReplay) {
  Rig rig;
  ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 250))), "ok");
  rig.sent.clear();
  auto r = rig.stream->with_state([&](EventStreamState& s) { return replay_retained(*rig.stream, s, rig.open); });
  ASSERT_TRUE(r);
  // One ready, the begin frame, 200 events, the end frame and a closing ready make 204 records.
  // The begin frame is therefore at index 1, the events at 2 to 201 and the end frame at 202.
  ASSERT_EQ(rig.sent.size(), 204u);
  EXPECT_EQ(rig.trace().front(), "ready");
  EXPECT_EQ(rig.trace().back(), "ready");
  const Value& begin = rig.sent[1].at("frame");
  EXPECT_EQ(begin, begin_frame(51, 51, 250, "none", true));
  EXPECT_EQ(rig.sent[2].at("frame").at("seq"), 51);
  EXPECT_EQ(rig.sent[202].at("frame"), end_frame(250));
  // Every envelope is labelled with the subscriber's context, members in ascending order.
  EXPECT_EQ(common::json::dump_compact(rig.sent[202]),
            R"({"connection_generation":0,"context_id":"ctx","context_revision":0,"frame":{"generation":")" +
                std::string(kGen) + R"(","protocol":"zelk-events/v1","through_seq":250,"type":"replay.end"},"kind":"frame"})");
}

TEST(EventsSequence, LateSubscriberWindowTruncationFollowsTheCountAndTheResetFlag) {
  for (bool replay_reset : {false, true}) {
    Rig rig;
    ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 5))), "ok");
    // Five events starting at 1 fit the window whole, so the count alone gives truncated false.
    // Only this flag can turn it true here.
    rig.stream->with_state([&](EventStreamState& s) { s.replay_reset = replay_reset; });
    rig.sent.clear();
    ASSERT_TRUE(rig.stream->with_state([&](EventStreamState& s) { return replay_retained(*rig.stream, s, rig.open); }));
    EXPECT_EQ(rig.sent[1].at("frame").at("truncated"), replay_reset);
  }
  // Nothing retained: an empty replay just past the cursor.
  Rig empty;
  ASSERT_EQ(empty.feed({begin_frame(1, 1, 0), end_frame(0)}), "ok");
  empty.sent.clear();
  ASSERT_TRUE(empty.stream->with_state([&](EventStreamState& s) { return replay_retained(*empty.stream, s, empty.open); }));
  EXPECT_EQ(empty.sent[1].at("frame"), begin_frame(1, 1, 0));
  EXPECT_EQ(empty.sent[2].at("frame"), end_frame(0));
}

// Each case damages a window of 1 to 5 with cursor 5. The hole leaves 1, 3, 4, 5; the moved cursor
// says 9 where the last event is 5. replay_retained has to find the damage before it publishes its
// first record, since even the opening ready must not go out.
TEST(EventsSequence, ABrokenRetainedWindowIsAnInvalidFrameAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(EventStreamState&)> damage;
  } cases[] = {
      // A frame that no longer parses reports the stream's code, not the parser's own text, so a
      // late subscriber is told "error" rather than "disconnected".
      {"unparsable frame", [](EventStreamState& s) { s.retained[1]["protocol"] = "zelk-events/v2"; }},
      {"a private field", [](EventStreamState& s) { s.retained[1]["event"]["token"] = "x"; }},
      {"a hole", [](EventStreamState& s) { s.retained.erase(s.retained.begin() + 1); }},
      {"cursor past the window", [](EventStreamState& s) { s.cursor = 9; }},
      {"other generation", [](EventStreamState& s) { s.stream_generation = std::string(kOtherGen); }},
      {"no generation", [](EventStreamState& s) { s.stream_generation.reset(); }},
      {"not an event", [](EventStreamState& s) { s.retained[0] = end_frame(1); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 5))), "ok");
    rig.sent.clear();
    auto r = rig.stream->with_state([&](EventStreamState& s) {
      c.damage(s);
      return replay_retained(*rig.stream, s, rig.open);
    });
    EXPECT_EQ(outcome(r), "events.invalid_frame") << c.name;
    EXPECT_TRUE(rig.sent.empty()) << c.name;
  }
}

TEST(EventsSequence, WaitingSubscriberGetsTheWindowRightAfterTheReplaysReady) {
  Rig rig;
  // The window waits for replay.end, so it holds the whole replay. Events 1 and 2 are therefore
  // published twice: first by the replay, which ends in its own ready, then as a window between
  // two more. Clearing the flag keeps the window from being sent again.
  rig.stream->with_state([](EventStreamState& s) { s.subscriber_waiting = true; });
  ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 2)}, cat(events(1, 2), {end_frame(2)}))), "ok");
  EXPECT_EQ(rig.trace(), (std::vector<std::string>{"frame:replay.begin", "frame:event:1", "frame:event:2",
                                                   "frame:replay.end", "ready", "ready", "frame:replay.begin",
                                                   "frame:event:1", "frame:event:2", "frame:replay.end", "ready"}));
  EXPECT_FALSE(rig.state().subscriber_waiting);
}

TEST(EventsState, StatusRecordHasEveryMemberInAscendingOrder) {
  EXPECT_EQ(common::json::dump_compact(status_record("c", 2, 3, "disconnected", std::nullopt)),
            R"({"code":null,"connection_generation":3,"context_id":"c","context_revision":2,"kind":"state","state":"disconnected"})");
  EXPECT_EQ(status_record("c", 2, 3, "reset", std::string("events.gap")).at("code"), "events.gap");
}

TEST(EventsState, ResetWithAndWithoutContextChange) {
  Rig rig;
  ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 3))), "ok");
  rig.sent.clear();
  rig.stream->reset(false);
  auto s = rig.state();
  EXPECT_EQ(rig.trace(), std::vector<std::string>{"disconnected"});
  EXPECT_EQ(s.cursor, 3u);
  EXPECT_EQ(s.retained.size(), 3u);
  EXPECT_EQ(s.attempt, 4u);
  EXPECT_TRUE(rig.stream->wake().try_take());
  EXPECT_FALSE(rig.stream->wake().try_take());  // several signals keep one permit

  rig.sent.clear();
  // With a changed context the id is replaced and the revision goes from 0 to 1. The published
  // record already carries the new id, so the state has to change before the sending.
  rig.stream->reset(true);
  s = rig.state();
  ASSERT_EQ(rig.trace(), std::vector<std::string>{"reset/events.context_changed"});
  EXPECT_NE(s.context_id, "ctx");
  EXPECT_TRUE(protocol::is_generation(s.context_id));
  EXPECT_EQ(rig.sent[0].at("context_id"), s.context_id);
  EXPECT_EQ(rig.sent[0].at("context_revision"), 1);
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_TRUE(s.retained.empty());
  EXPECT_FALSE(s.stream_generation);
}

TEST(EventsState, ContextRevisionStopsAtTheSafeIntegerLimit) {
  Rig rig;
  // One step below the limit, the first reset still counts up. The second cannot, so revision and
  // id both stay as they are and revision_exhausted is set, yet the reset is still published.
  rig.stream->with_state([](EventStreamState& s) { s.context_revision = kRevisionLimit - 1; });
  rig.stream->reset(true);
  auto s = rig.state();
  EXPECT_EQ(s.context_revision, kRevisionLimit);
  EXPECT_FALSE(s.revision_exhausted);
  const std::string id = s.context_id;
  rig.sent.clear();
  rig.stream->reset(true);
  s = rig.state();
  EXPECT_EQ(s.context_revision, kRevisionLimit);
  EXPECT_EQ(s.context_id, id);
  EXPECT_TRUE(s.revision_exhausted);
  EXPECT_EQ(rig.trace(), std::vector<std::string>{"reset/events.context_changed"});
}

TEST(EventsState, ResetInRawModeOrWithoutRelaySendsNothing) {
  for (std::optional<RelayMode> mode : {std::optional<RelayMode>(RelayMode::Raw), std::optional<RelayMode>()}) {
    Rig rig;
    // Status records go out in framed mode only. In these two modes the reset still gives the wake
    // signal, so a waiter is not left sleeping.
    rig.stream->with_state([&](EventStreamState& s) { s.mode = mode; });
    rig.stream->reset(true);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_TRUE(rig.stream->wake().try_take());
  }
}

TEST(EventsState, StopClearsTheStreamButKeepsTheContext) {
  Rig rig;
  ASSERT_EQ(rig.feed(cat({begin_frame(1, 1, 0), end_frame(0)}, events(1, 3))), "ok");
  // A revision other than 0 makes it visible that stop_relay keeps it. Unlike reset(true), the
  // stop publishes nothing and leaves the context id alone, though it clears the same cursor,
  // window and generation.
  rig.stream->with_state([](EventStreamState& s) { s.context_revision = 4; });
  rig.sent.clear();
  rig.stream->stop_relay();
  const auto s = rig.state();
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(s.mode);
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_TRUE(s.retained.empty());
  EXPECT_FALSE(s.stream_generation);
  EXPECT_FALSE(s.status);
  EXPECT_EQ(s.context_id, "ctx");
  EXPECT_EQ(s.context_revision, 4u);
}

TEST(EventsState, PublishWithoutPublisher) {
  boost::asio::io_context io;
  EventStream stream(io.get_executor());
  EXPECT_EQ(outcome(stream.publish(Value::object())), "Events publisher not initialized");
}

}  // namespace
}  // namespace zelk::desktop::events
