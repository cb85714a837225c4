// The relay task and its connections against the zelkd stand-in through the real supervisor: the
// event context replies, the handshake variants, the daemon's closes, the back-off on an
// injectable clock, the wake-up of a reset, a late subscriber's replay and the raw mode's filter.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/client.hpp"
#include "events/stream.hpp"
#include "session/manager.hpp"
#include "session_support.hpp"
#include "support/daemon_rig.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::events {
namespace {

using namespace std::chrono_literals;
using daemon::testing::DaemonRig;
namespace json = common::json;

// The uppercase spelling of this same value appears in the tests below as a generation that the
// relay refuses, so the letter case matters here.
constexpr std::string_view kGen = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr std::string_view kOtherGen = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// An empty replay is written with `from` one past `through`: (1, 1, 0) on a stream with no events
// yet, or (1, 4, 3) for a client that already has 3.
Value begin_frame(std::uint64_t oldest, std::uint64_t from, std::uint64_t through, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "replay.begin"}, {"generation", std::string(gen)},
               {"oldest_seq", oldest}, {"from_seq", from}, {"through_seq", through},
               {"reset", "none"}, {"truncated", false}};
}
Value end_frame(std::uint64_t through, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "replay.end"}, {"generation", std::string(gen)},
               {"through_seq", through}};
}
// The message follows from the sequence number (3 gives "m3") and the time is fixed, so two calls
// with the same arguments compare equal. The raw test relies on that to recognise event 3.
Value log_event(std::uint64_t seq, std::string_view gen = kGen) {
  return Value{{"protocol", "zelk-events/v1"}, {"type", "event"}, {"generation", std::string(gen)}, {"seq", seq},
               {"event", Value{{"type", "daemon.log"}, {"at", "2025-01-02T03:04:05Z"}, {"level", "info"},
                               {"message", "m" + std::to_string(seq)}}}};
}
Value frame_step(const Value& frame) { return Value{{"frame", frame}}; }

// What the page would receive: every value sent, as a trace of short texts.
class Page {
 public:
  // The stream calls this while the test thread may be waiting or copying, so the values change
  // only under the mutex and each arrival wakes the waiters to count again.
  Outcome take(const Value& v) {
    std::lock_guard lock(mutex_);
    values_.push_back(v);
    cv_.notify_all();
    return {};
  }
  Outcome take_raw(std::string_view text) {
    std::lock_guard lock(mutex_);
    raw_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  // A state record becomes "state" or "state/code", so state "reset" with code "events.gap" reads
  // "reset/events.gap"; a frame becomes its type, plus the sequence number if it has one, as in
  // "event:3". It takes no lock, which lets trace() and wait_for() call it while they hold the
  // mutex.
  static std::string short_text(const Value& v) {
    if (v.at("kind") == "state")
      return v.at("state").get<std::string>() + (v.at("code").is_null() ? "" : "/" + v.at("code").get<std::string>());
    const Value& f = v.at("frame");
    std::string t = f.at("type").get<std::string>();
    if (f.contains("seq")) t += ":" + std::to_string(f.at("seq").get<std::uint64_t>());
    return t;
  }
  // Returns a snapshot. The relay may go on adding values, so a test that needs a certain entry
  // waits for it first and then takes the trace.
  std::vector<std::string> trace() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& v : values_) out.push_back(short_text(v));
    return out;
  }
  std::vector<Value> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // Waits until the trace holds `text` `count` times (after `from`).
  bool wait_for(const std::string& text, std::size_t count = 1, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    // The count runs over the whole page, not over what arrived since the call. A test that wants
    // the next occurrence must add those already seen, as in waiting for the second "ready" after
    // a first.
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      // The comparison yields 0 or 1 and needs the full text to match, so "event:1" does not count
      // "event:10".
      for (const auto& v : values_) n += short_text(v) == text;
      return n >= count;
    });
  }
  bool wait_raw(std::size_t count, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return raw_.size() >= count; });
  }

 private:
  // Mutable because the const readers must lock it too.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Value> values_;
  std::vector<std::string> raw_;
};

// One running stand-in daemon shared by a test, a signed-out session store, and per case a
// fresh stream with its page.
class Rig {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a daemon that
  // fails to start is recorded with EXPECT and its status is printed.
  explicit Rig(std::string_view name) : daemon_(name) {
    sessions_ = store_.open();
    const auto status = daemon_.start();
    EXPECT_EQ(status.state, daemon::DaemonState::Running) << status.serialize();
  }
  ~Rig() {
    // The relay holds a plain pointer to clock_ through its environment, so it is stopped before
    // the members are destroyed.
    if (stream_) stream_->stop_relay();
  }
  DaemonRig& daemon() { return daemon_; }
  common::FastForwardClock& clock() { return clock_; }
  Page& page() { return *page_; }
  EventStream& stream() { return *stream_; }

  // A new stream and page (the previous relay is stopped), then a subscription in `mode`.
  Outcome subscribe(RelayMode mode) {
    // The old relay must be stopped before its stream is replaced; otherwise it could go on
    // connecting to the shared daemon and using the shared clock during the next case.
    if (stream_) stream_->stop_relay();
    // A fresh page starts the counts of wait_for() at zero, so a status from an earlier case
    // cannot satisfy a later one.
    page_ = std::make_shared<Page>();
    stream_ = std::make_shared<EventStream>(daemon_.runtime().lane_executor());
    // The callback captures its own shared pointer, not `this`. It stays tied to the page it was
    // made for and keeps that page alive even after page_ is replaced.
    auto page = page_;
    stream_->attach([page](const Value& v) { return page->take(v); }, sessions_->identity_barrier());
    return join(mode);
  }
  // Subscribes to the current stream without replacing it or its page, which is how a test adds a
  // late or mismatched subscriber. subscribe() must have run before, since stream_ is null until
  // then.
  Outcome join(RelayMode mode) { return stream_->subscribe(env(), mode); }
  // Built anew for each subscription so that emit_raw goes to the current page. The supervisor,
  // sessions and client are shared, while the clock is a plain pointer that the Rig must outlive
  // the relay for.
  RelayEnv env() {
    RelayEnv e;
    e.supervisor = daemon_.shared();
    e.sessions = sessions_;
    e.client = client_;
    auto page = page_;
    e.emit_raw = [page](std::string_view text) { return page->take_raw(text); };
    e.clock = &clock_;
    return e;
  }
  void control(const Value& switches) { daemon_.control(json::dump_compact(switches)); }
  std::vector<Value> event_requests() const {
    std::vector<Value> out;
    for (auto& r : daemon_.requests_to("/v1/events")) {
      // Only exact matches of the path are kept, so the size of the result counts attempts to open
      // the stream and not other requests.
      if (r.at("path") == "/v1/events") out.push_back(r);
    }
    return out;
  }
  // Header names do not depend on case, so the stored name is lowered before the comparison.
  // `name` itself is not lowered and must be passed in lower case. The first match wins, and an
  // absent header gives nullopt, not an empty string.
  static std::optional<std::string> header(const Value& request, std::string_view name) {
    for (const auto& h : request.at("headers")) {
      std::string n = h.at(0).get<std::string>();
      // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
      // hence the cast to unsigned char.
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return h.at(1).get<std::string>();
    }
    return std::nullopt;
  }

 private:
  // Members are destroyed in reverse order, so the stream, page and client go before the clock and
  // daemon, and the store goes last, after the sessions opened from it.
  session::testing::StoreFixture store_;
  std::shared_ptr<session::SessionManager> sessions_;
  DaemonRig daemon_;
  common::FastForwardClock clock_{1000};
  std::shared_ptr<api::ApiClient> client_ = std::make_shared<api::ApiClient>();
  std::shared_ptr<Page> page_;
  std::shared_ptr<EventStream> stream_;
};

// Three connections are scripted in turn: a replay of 1 and 2 followed by live event 3, an empty
// replay that resumes after 3, and a replay under the other generation.
TEST(EventsRelay, FramedStreamReplaysResumesAndFollowsAGenerationChange) {
  Rig rig("events-framed");
  // The ping leaves no entry in the trace: "event:3" is followed directly by the "disconnected"
  // that the close with 1000 brings.
  const Value first = Value::array({frame_step(begin_frame(1, 1, 2)), frame_step(log_event(1)), frame_step(log_event(2)),
                                    frame_step(end_frame(2)), frame_step(log_event(3)), Value{{"ping", true}},
                                    Value{{"close", 1000}}});
  // The second connection resumes at 3: an empty replay, then the daemon holds it open.
  const Value second = Value::array({frame_step(begin_frame(1, 4, 3)), frame_step(end_frame(3)), Value{{"wait_ms", 3000}},
                                     Value{{"close", 1000}}});
  // Numbering starts again at 1 under the new generation, although the page has already seen event
  // 3 of the old one.
  const Value third = Value::array({frame_step(begin_frame(1, 1, 1, kOtherGen)), frame_step(log_event(1, kOtherGen)),
                                    frame_step(end_frame(1, kOtherGen))});
  rig.control(Value{{"events_connections", Value::array({first, second, third})}});
  ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
  // Each of the first two connections gives one "ready", so the second means that the resumed
  // replay is complete. The daemon then holds that connection for 3 seconds, which keeps the trace
  // still for the checks below.
  ASSERT_TRUE(rig.page().wait_for("ready", 2));
  EXPECT_EQ(rig.page().trace(),
            (std::vector<std::string>{"connecting", "replay.begin", "event:1", "event:2", "replay.end", "ready",
                                      "event:3", "disconnected", "connecting", "replay.begin", "replay.end", "ready"}));
  auto requests = rig.event_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Nothing has been received before the first connection, so there is no cursor to send.
  EXPECT_EQ(requests[0].at("query"), nullptr);
  EXPECT_EQ(Rig::header(requests[0], "sec-websocket-protocol"), "zelk-events.v1");
  // The cursor is generation and sequence number joined by a colon, encoded as %3A. It is 3, the
  // live event, and not 2, where the first replay ended; a cursor taken from the replay alone
  // would make the daemon repeat event 3.
  EXPECT_EQ(requests[1].at("query"), "after=" + std::string(kGen) + "%3A3");
  // The token's value does not matter here, so just the seven characters of the scheme are
  // compared. An absent header becomes an empty string and fails the check.
  EXPECT_EQ(Rig::header(requests[1], "authorization").value_or("").substr(0, 7), "Bearer ");

  // A late subscriber while the stream is ready gets the window, shaped as a replay.
  const std::size_t before = rig.page().values().size();
  // The values are read right after this call with no wait, so the whole window must have been
  // delivered by the time subscribe() returns.
  ASSERT_TRUE(rig.join(RelayMode::Framed));
  auto values = rig.page().values();
  std::vector<std::string> late;
  for (std::size_t i = before; i < values.size(); ++i) late.push_back(Page::short_text(values[i]));
  EXPECT_EQ(late, (std::vector<std::string>{"ready", "replay.begin", "event:1", "event:2", "event:3", "replay.end", "ready"}));
  // The first late value is the "ready" status, so `before + 1` is the "replay.begin" frame. Its
  // range reaches 3 because the window also covers the event that first arrived live.
  EXPECT_EQ(values[before + 1].at("frame").at("through_seq"), 3);
  // A raw subscriber cannot join a framed relay.
  const auto refused = rig.join(RelayMode::Raw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "events.unsupported");

  // The daemon comes back with another generation: no cursor is sent, the page is told the
  // context changed before the new replay.
  rig.control(Value{{"events_connections", Value::array({first, second, third})}, {"events_generation", kOtherGen}});
  // Two readys per connection so far, and two around the late subscriber's window.
  ASSERT_TRUE(rig.page().wait_for("ready", 5));
  auto trace = rig.page().trace();
  // These seven entries start with the end of the held second connection and run to the "ready" of
  // the third.
  std::vector<std::string> tail(trace.end() - 7, trace.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"disconnected", "connecting", "reset/events.context_changed",
                                            "replay.begin", "event:1", "replay.end", "ready"}));
  requests = rig.event_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].at("query"), nullptr);
}

// Each case sets what the daemon answers and names the status that the first connection must end
// with. The table covers the context reply, the WebSocket handshake and the way an open stream
// ends, in that order.
TEST(EventsRelay, ContextRepliesHandshakesAndClosesEndWithTheirStatus) {
  Rig rig("events-ends");
  // The Rig's session store is signed out, so a daemon that reports this known user has a
  // different identity.
  const Value known{{"state", "known"}, {"user_id", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
                    {"workspace_id", "b1b2c3d4-e5f6-4789-8abc-def012345678"}, {"device_id", "ABCDEFGHIJKLMNOPQRSTUVWX23"},
                    {"signing_public_key", "FRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ="}};
  const std::string valid = R"({"generation":")" + std::string(kGen) +
                            R"(","principal":{"state":"confirmed_signed_out"},"protocol":"zelk-events-context/v1"})";
  // JSON allows trailing spaces, so padding changes the size and nothing else: 2048 bytes pass and
  // 2049 fail. `size` must not be below the length of `valid`, or the unsigned subtraction wraps
  // round.
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  const Value opened = Value::array({Value::array({frame_step(begin_frame(1, 1, 0)), frame_step(end_frame(0))})});
  // Wraps the steps of one connection into the list of connections that the control switch takes.
  auto closing = [](Value steps) { return Value::array({std::move(steps)}); };
  struct Case {
    const char* name;
    Value control;
    std::string end;
  } cases[] = {
      {"context 404", Value{{"events_context_status", 404}}, "error/events.unsupported"},
      {"context 500", Value{{"events_context_status", 500}}, "disconnected"},
      {"context of 2049 bytes", Value{{"events_context", padded(2049)}}, "error/events.invalid_frame"},
      {"context of 2048 bytes", Value{{"events_context", padded(2048)}, {"events_connections", opened}}, "ready"},
      {"context repeats a member", Value{{"events_context", R"({"generation":")" + std::string(kGen) +
                                                                R"(","principal":{"state":"confirmed_signed_out","state":"known"},"protocol":"zelk-events-context/v1"})"}},
       "error/events.invalid_frame"},
      {"uppercase generation", Value{{"events_generation", "6F9619FF-8B86-4D11-B42D-00C04FC964FF"}},
       "error/events.invalid_frame"},
      {"another identity", Value{{"events_principal", known}}, "reset/events.context_changed"},
      {"daemon identity pending", Value{{"events_principal", Value{{"state", "unavailable"}, {"reason", "pending"}}}},
       "disconnected"},
      {"no subprotocol", Value{{"events_subprotocol", nullptr}, {"events_connections", opened}}, "error/events.unsupported"},
      {"another subprotocol", Value{{"events_subprotocol", "zelk-events.v2"}, {"events_connections", opened}},
       "error/events.unsupported"},
      {"subprotocol with a control byte", Value{{"events_subprotocol", "zelk-events.v1\x01"}, {"events_connections", opened}},
       "error/events.unsupported"},
      {"subprotocol with a carriage return", Value{{"events_subprotocol", "zelk\revents.v1"}, {"events_connections", opened}},
       "error/events.unsupported"},
      {"close 1013", Value{{"events_connections", closing(Value::array({Value{{"close", 1013}}}))}}, "reset/events.gap"},
      {"close 1002", Value{{"events_connections", closing(Value::array({Value{{"close", 1002}}}))}},
       "error/events.invalid_frame"},
      {"close without code", Value{{"events_connections", closing(Value::array({Value{{"close", nullptr}}}))}},
       "disconnected"},
      {"binary message", Value{{"events_connections", closing(Value::array({Value{{"binary", "x"}}}))}},
       "error/events.invalid_frame"},
      {"event before the replay", Value{{"events_connections", closing(Value::array({frame_step(log_event(1))}))}},
       "error/events.invalid_frame"},
      {"abrupt reset", Value{{"events_connections", closing(Value::array({Value{{"reset", true}}}))}}, "disconnected"},
  };
  for (const auto& c : cases) {
    // The switches are set before subscribing, because the relay's first attempt already has to
    // meet them.
    rig.control(c.control);
    ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
    ASSERT_TRUE(rig.page().wait_for("connecting")) << c.name;
    // The first status after "connecting" is the end status of the first connection.
    ASSERT_TRUE(rig.page().wait_for(c.end)) << c.name << ": " << ::testing::PrintToString(rig.page().trace());
    auto trace = rig.page().trace();
    std::vector<std::string> statuses;
    // Frames are left out because the case that ends in "ready" has "replay.begin" and
    // "replay.end" between its two statuses.
    for (const auto& t : trace) {
      if (t == "replay.begin" || t == "replay.end" || t.starts_with("event:")) continue;
      statuses.push_back(t);
    }
    ASSERT_GE(statuses.size(), 2u) << c.name;
    EXPECT_EQ(statuses[0], "connecting") << c.name;
    // Only the first two statuses are compared. A case that ends in "disconnected" is retried and
    // may add more, and this check also rules out that the wait above was met by a later
    // connection.
    EXPECT_EQ(statuses[1], c.end) << c.name;
  }
}

// The daemon writes a run of events and what ends the connection in one write, so the relay
// reads many of them, and the end, from one fill of its socket: every event before the end still
// reaches the page, in order, and then the end's own status.
TEST(EventsRelay, EventsReadTogetherAllReachThePageBeforeWhatEndsThem) {
  Rig rig("events-together");
  constexpr std::uint64_t kCount = 150;
  // An end larger than the client's read buffer is still in the socket when the last event
  // before it has been read.
  const std::string large(20000, ' ');
  // After 150 events the next in turn is 151, so 152 leaves a gap of one.
  Value out_of_turn = log_event(kCount + 2);
  out_of_turn["event"]["message"] = large;
  struct Case {
    const char* name;
    Value last;
    std::string end;
  } cases[] = {
      {"close 1013", Value{{"close", 1013}}, "reset/events.gap"},
      {"close 1000", Value{{"close", 1000}}, "disconnected"},
      {"a text that is not JSON", Value{{"text", "{" + large}}, "error/events.invalid_frame"},
      {"a binary message", Value{{"binary", large}}, "error/events.invalid_frame"},
      {"an event out of turn", frame_step(out_of_turn), "error/events.invalid_frame"},
  };
  for (const auto& c : cases) {
    // The empty replay brings the stream to "ready" first, so the 150 events arrive as live ones,
    // after that status and not inside a replay.
    const Value together = Value::array({frame_step(begin_frame(1, 1, 0)), frame_step(end_frame(0)),
                                         Value{{"events", Value{{"from", 1}, {"through", kCount}}}}, c.last});
    const Value steps = Value::array({Value{{"together", together}}});
    rig.control(Value{{"events_connections", Value::array({steps})}});
    ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
    ASSERT_TRUE(rig.page().wait_for(c.end)) << c.name << ": " << ::testing::PrintToString(rig.page().trace());
    std::vector<std::string> expected{"connecting", "replay.begin", "replay.end", "ready"};
    // With four entries before the events and one end status after them, the expected trace has 4
    // + 150 + 1 = 155 entries.
    for (std::uint64_t seq = 1; seq <= kCount; ++seq) expected.push_back("event:" + std::to_string(seq));
    // The event out of turn does not appear itself: its error status directly follows "event:150".
    expected.push_back(c.end);
    auto trace = rig.page().trace();
    // The first connection's trace: whatever a retry brings after it is not this case's.
    ASSERT_GE(trace.size(), expected.size()) << c.name;
    // The size was checked just above, so this only cuts. On a shorter trace, resize would add
    // empty strings and blur the failure message.
    trace.resize(expected.size());
    EXPECT_EQ(trace, expected) << c.name;
  }
}

TEST(EventsRelay, FailuresBeforeTheSocketOpensBackOffAndAnOpenStreamResetsIt) {
  Rig rig("events-backoff");
  // The context request fails, so no attempt gets as far as opening a WebSocket, and the wait
  // grows from one attempt to the next.
  rig.control(Value{{"events_context_status", 503}});
  ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
  // Eight attempts have seven waits between them, 91 seconds in all. That is more than the 30
  // seconds of real time allowed here, so the test depends on the injected clock not really
  // sleeping.
  ASSERT_TRUE(rig.page().wait_for("connecting", 8));
  std::vector<std::chrono::seconds> waits;
  for (auto d : rig.clock().sleeps()) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  ASSERT_GE(waits.size(), 7u);
  // The relay keeps retrying while the test reads, so further waits may already be recorded.
  waits.resize(7);
  // The wait doubles from 1 second up to a limit of 30: after 16 the next would be 32 and is cut
  // to 30, where it stays.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));

  // An open WebSocket brings the wait back to 1 s: every wait after the first stream opened is 1 s.
  rig.control(Value{{"events_connections", Value::array({Value::array({Value{{"close", 1000}}})})}});
  // Polls for up to 30 seconds of real time (3000 times 10 ms) until the daemon has seen a
  // WebSocket request, which means that a context request has succeeded.
  for (int i = 0; i < 3000 && rig.event_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(rig.event_requests().empty());
  // The list of sleeps only grows, so this size is the index of the next wait to be recorded.
  // Waits of 30 seconds from the failing phase lie before it.
  const std::size_t opened = rig.clock().sleeps().size();
  for (int i = 0; i < 3000 && rig.clock().sleeps().size() < opened + 2; ++i) std::this_thread::sleep_for(10ms);
  const auto later = rig.clock().sleeps();
  ASSERT_GE(later.size(), opened + 2);
  EXPECT_EQ(later[opened], 1s);
  EXPECT_EQ(later[opened + 1], 1s);
}

TEST(EventsRelay, UnreachableDaemonIsToldOnceAndAResetWakesAnOpenStream) {
  Rig rig("events-wake");
  (void)rig.daemon().stop();
  // The daemon must be down before the relay starts, or the first attempt could connect and the
  // trace would begin with "connecting".
  ASSERT_NE(rig.daemon().supervisor().health().state, daemon::DaemonState::Running);
  ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
  // Four recorded waits show that the relay has tried repeatedly, which gives the single status
  // checked next its meaning.
  for (int i = 0; i < 3000 && rig.clock().sleeps().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(rig.clock().sleeps().size(), 4u);
  // Without a running daemon there is no "connecting" at all, and the later failures add no
  // further "disconnected".
  EXPECT_EQ(rig.page().trace(), std::vector<std::string>{"disconnected"});
  // These waits do not double, unlike those after a failed context request.
  for (auto d : rig.clock().sleeps()) EXPECT_EQ(d, 1s);

  // With the daemon back and a stream held open, a reset ends the connection at once; the next
  // one opens a second later.
  rig.control(Value{{"events_connections", Value::array({Value::array({frame_step(begin_frame(1, 1, 0)),
                                                                        frame_step(end_frame(0))})})}});
  ASSERT_EQ(rig.daemon().start().state, daemon::DaemonState::Running);
  // Nobody subscribes again: the relay that has been retrying since the daemon was down finds it
  // by itself.
  ASSERT_TRUE(rig.page().wait_for("ready"));
  {
    // reset() is called with the identity barrier held. The block ends the lock before the test
    // waits for the relay to reconnect.
    auto barrier = rig.stream().barrier()->lock();
    rig.stream().reset(false);
  }
  ASSERT_TRUE(rig.page().wait_for("ready", 2)) << ::testing::PrintToString(rig.page().trace());
  auto trace = rig.page().trace();
  std::vector<std::string> tail(trace.end() - 6, trace.end());
  // The reset's own status; the stale connection sends no end status of its own.
  EXPECT_EQ(tail, (std::vector<std::string>{"ready", "disconnected", "connecting", "replay.begin", "replay.end", "ready"}));
}

TEST(EventsRelay, RawModePassesTextButNeverAPrivateField) {
  Rig rig("events-raw");
  // The first of several texts with a private field at different places: here directly in the
  // event, and below inside an array and behind a repeated member.
  const Value leaking = [] {
    Value f = log_event(2);
    f["event"]["token"] = "secret-token";
    return f;
  }();
  const Value deep_leak{{"type", "x"}, {"nested", Value::array({Value{{"refresh", "r"}}})}};
  // The member "data" appears twice. A parser that keeps the last value would see just the number
  // 1 and miss the token in the first, while the raw text still carries it.
  const std::string hidden = R"({"type":"x","data":{"token":"t"},"data":1})";
  // JSON the page reads although the project's strict reader would not, with a secret in it,
  // and the same without one; 3,000 levels were once read again by recursion on the run time.
  auto nested = [](std::size_t depth, std::string_view inner) {
    // A depth of 2 around "1" gives "[[1]]".
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::string cut = R"({"type":"x","m":"\ud800"})";
  const std::string deep = nested(3000, "1");
  rig.control(Value{{"events_connections",
                     Value::array({Value::array({Value{{"text", "not json at all"}}, frame_step(leaking),
                                                 frame_step(deep_leak), Value{{"text", hidden}},
                                                 Value{{"text", R"({"m":"\udc00","token":"t"})"}},
                                                 Value{{"text", R"({"n":1e400,"x":{"token":"t"}})"}},
                                                 Value{{"text", nested(3000, R"({"token":"t"})")}},
                                                 Value{{"text", cut}}, Value{{"text", deep}},
                                                 Value{{"binary", "b"}}, Value{{"ping", true}},
                                                 frame_step(log_event(3)), Value{{"close", 1000}}})})}});
  ASSERT_TRUE(rig.subscribe(RelayMode::Raw));
  // Of the scripted messages four reach the page: the text that is not JSON, the cut string, the
  // deep array and event 3. The six with a private field are withheld, and the binary message and
  // the ping bring nothing.
  ASSERT_TRUE(rig.page().wait_raw(4));
  // Give the stream time to deliver anything else it might (the connection closes after the last).
  for (int i = 0; i < 300 && rig.event_requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto raw = rig.page().raw();
  // The fixed positions below also prove the filtering: a withheld text that slipped through would
  // shift the ones after it. That covers the "refresh" member too, which the search for "token"
  // cannot find.
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(raw[0], "not json at all");
  EXPECT_EQ(raw[1], cut);
  EXPECT_EQ(raw[2], deep);
  // Compared as parsed JSON, so member order and spacing do not matter. The event arrives although
  // no replay came before it, which a framed stream refuses.
  EXPECT_EQ(json::read_value(raw[3]).value(), log_event(3));
  // The failure message is cut to 80 characters because the nested texts run to thousands.
  for (const auto& text : raw) EXPECT_EQ(text.find("token"), std::string::npos) << text.substr(0, 80);
  EXPECT_TRUE(rig.page().trace().empty());  // no status records in this mode
  auto requests = rig.event_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].at("query"), nullptr);
  // A raw connection offers no subprotocol and sends no cursor, unlike a framed one.
  EXPECT_FALSE(Rig::header(requests[0], "sec-websocket-protocol"));
}

// A daemon's string cut inside an emoji (a lone surrogate escape) is JSON: the frame is taken,
// and the page gets the same escape back, so the stream does not stop at it.
TEST(EventsRelay, ALoneSurrogateInAFrameReachesThePageAsItsEscape) {
  Rig rig("events-surrogate");
  // The high surrogate is followed by "|" and the low one stands alone after it, so the two do not
  // form a pair.
  const std::string cut = R"({"protocol":"zelk-events/v1","type":"event","generation":")" + std::string(kGen) +
                          R"(","seq":1,"event":{"type":"daemon.log","at":"2025-01-02T03:04:05Z","level":"info",)"
                          R"("message":"cut \ud83d|\uDC00"}})";
  rig.control(Value{{"events_connections", Value::array({Value::array({frame_step(begin_frame(1, 1, 2)),
                                                                       Value{{"text", cut}}, frame_step(log_event(2)),
                                                                       frame_step(end_frame(2))})})}});
  ASSERT_TRUE(rig.subscribe(RelayMode::Framed));
  ASSERT_TRUE(rig.page().wait_for("ready")) << ::testing::PrintToString(rig.page().trace());
  EXPECT_EQ(rig.page().trace(),
            (std::vector<std::string>{"connecting", "replay.begin", "event:1", "event:2", "replay.end", "ready"}));
  // Index 2 is the first event, after "connecting" and "replay.begin".
  const std::string written = json::dump_compact(rig.page().values().at(2).at("frame"));
  EXPECT_NE(written.find(R"("message":"cut \ud83d|\udc00")"), std::string::npos) << written;
}

TEST(EventsRelay, WebSocketRequestRules) {
  const common::SecretString token("abc");
  // A cursor at sequence 0 is still a cursor and must appear in the query, not be taken for none.
  auto framed = websocket_request("http://127.0.0.1:4100", token, std::make_pair(std::string(kGen), 0));
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->url.url, "ws://127.0.0.1:4100/v1/events?after=" + std::string(kGen) + "%3A0");
  EXPECT_TRUE(framed->subprotocol);
  EXPECT_EQ(framed->authorization.view(), "Bearer abc");
  // The short form takes no cursor and asks for no subprotocol, which matches what the raw test
  // sees on the wire.
  auto raw = websocket_url("http://127.0.0.1:4100", token);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->url.target, "/v1/events");
  EXPECT_FALSE(raw->subprotocol);
  EXPECT_TRUE(websocket_url("http://127.0.0.1:1", common::SecretString("a\tb")));
  // A carriage return or line feed would end the Authorization header early and let the rest of
  // the token form a new one. DEL is refused as well, while the tab above is accepted.
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\x7f", 2)}) {
    EXPECT_EQ(websocket_url("http://127.0.0.1:1", common::SecretString(bad)).error(), "invalid token bytes");
  }
  EXPECT_FALSE(websocket_url("http://example.com:1", token));
}

TEST(EventsContext, ChecksInOrder) {
  const std::string gen(kGen);
  // The principal is inserted as JSON text, not as a quoted string, so a case can pass an array or
  // a malformed object. The default generation is built from kGen because a default argument
  // cannot use the local `gen`.
  auto ctx = [&](const std::string& principal, const std::string& g = std::string(kGen)) {
    return R"({"protocol":"zelk-events-context/v1","generation":")" + g + R"(","principal":)" + principal + "}";
  };
  // 44 characters with one padding character decode to 11 * 3 - 1 = 32 bytes, the length that is
  // accepted.
  const std::string key = "FRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ=";
  auto known = [&](std::string user, std::string device, std::string k) {
    return R"({"state":"known","user_id":")" + user + R"(","workspace_id":"b1b2c3d4-e5f6-4789-8abc-def012345678","device_id":")" +
           device + R"(","signing_public_key":")" + k + R"("})";
  };
  const std::string user = "a1b2c3d4-e5f6-1789-8abc-def012345678";  // any version 1 to 5
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {ctx(R"({"state":"confirmed_signed_out"})"), "ok"},
      {ctx(known(user, "ABCDEFGHIJKLMNOPQRSTUVWX23", key)), "ok"},
      {ctx(R"({"state":"unavailable","reason":"pending"})"), "ok"},
      {"[]", "context response is not an object"},
      {"{} x", "invalid context response"},
      {R"({"protocol":"zelk-events-context/v1","generation":")" + gen + R"("})", "unknown or missing event-context field"},
      {R"({"protocol":"zelk-events-context/v2","generation":")" + gen + R"(","principal":{}})", "unsupported context protocol"},
      {ctx(R"({"state":"confirmed_signed_out"})", "6F9619FF-8B86-4D11-B42D-00C04FC964FF"), "invalid context generation"},
      {ctx("[]"), "invalid context principal"},
      {ctx(R"({"state":"gone"})"), "invalid context principal state"},
      {ctx(R"({"state":"confirmed_signed_out","user_id":"x"})"), "unknown or missing event-context field"},
      {ctx(R"({"state":"known","user_id":1,"workspace_id":"","device_id":"","signing_public_key":""})"), "invalid user_id"},
      {ctx(known(user, "ABCDEFGHIJKLMNOPQRSTUVWX21", key)), "invalid known context principal"},
      {ctx(known("a1b2c3d4-e5f6-6789-8abc-def012345678", "ABCDEFGHIJKLMNOPQRSTUVWX23", key)), "invalid known context principal"},
      // 44 characters ending in two padding characters decode to 31 bytes.
      {ctx(known(user, "ABCDEFGHIJKLMNOPQRSTUVWX23", "FRXJDCuhJedgMr0kKEMnTLIxNxcgNsfdWR8eTBYgPn==")), "invalid known context principal"},
      {ctx(R"({"state":"unavailable","reason":"later"})"), "invalid unavailable context reason"},
      {ctx(R"({"state":"unavailable","reason":null})"), "invalid reason"},
  };
  for (const auto& c : cases) {
    auto r = read_context(c.body);
    // The error is read only when the result holds none of its value, so the accepted bodies are
    // marked with "ok" in the same column as the error texts.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.body;
  }
  // Spaces alone are not valid JSON either, so getting the size error shows that the length is
  // checked before the text is parsed.
  EXPECT_EQ(read_context(std::string(2049, ' ')).error(), "context response exceeds 2048 bytes");
}

TEST(EventsContext, PrincipalComparison) {
  const session::PrincipalKnown a{"u", "w", "d", "k"};
  session::PrincipalKnown other_key = a;
  // User, workspace and device stay the same, so only the signing key can make the two differ.
  other_key.device_sign_pub = "k2";
  using P = session::EventsPrincipal;
  EXPECT_TRUE(context_principal_matches(P(session::PrincipalSignedOut{}), P(session::PrincipalSignedOut{})));
  EXPECT_TRUE(context_principal_matches(P(a), P(a)));
  EXPECT_FALSE(context_principal_matches(P(a), P(other_key)));
  // Tested in both directions, so neither side being signed out can count as a match with a known
  // user.
  EXPECT_FALSE(context_principal_matches(P(a), P(session::PrincipalSignedOut{})));
  EXPECT_FALSE(context_principal_matches(P(session::PrincipalSignedOut{}), P(a)));
}

}  // namespace
}  // namespace zelk::desktop::events
