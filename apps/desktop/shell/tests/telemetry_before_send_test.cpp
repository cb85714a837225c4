/*
 * Runs hand-built crash events through before_send and checks what would be sent, then checks the
 * daemon history that feeds those events. A DaemonTrail collects state changes, and the context
 * points to it, so the trail must outlive the context. From there before_send adds tags, merges
 * the trail's breadcrumbs with the event's own, removes identifying fields, scrubs the text and
 * reads the result back. If only the contexts fail to read back, the event goes out without them;
 * damage elsewhere drops it. The last test covers record_daemon_status, which works out the
 * credential epoch and records the new state in the same trail.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "telemetry_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::telemetry {
namespace {

namespace log = common::log;

// Times are whole seconds after one fixed base, so order and equality do not depend on the clock.
Timestamp at(long long seconds) {
  return Timestamp(std::chrono::seconds(1'700'000'000 + seconds));
}

// The two folders give the placeholders seen below: the first becomes <data-dir> and the second
// <home>.
std::shared_ptr<const Scrubber> scrubber() {
  return std::make_shared<const Scrubber>(std::filesystem::path("/srv/zelk-data"),
                                          std::string("/home/ann"));
}

std::unique_ptr<BeforeSendContext> context_with(DaemonTrail& trail) {
  auto ctx = std::make_unique<BeforeSendContext>(scrubber(), std::filesystem::path("/srv/zelk-data"));
  ctx->os_summary = "Linux 6.1.0";
  ctx->install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ctx->internal = true;
  // A plain pointer is kept here, so the caller's trail has to live until before_send has
  // returned.
  ctx->trail = &trail;
  return ctx;
}

std::vector<std::string> tag_keys(const Event& e) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.tags) keys.push_back(k);
  return keys;
}

std::vector<std::string> crumb_messages(const Event& e) {
  std::vector<std::string> out;
  // A breadcrumb without a message still takes a place in the list, so it cannot go unnoticed in
  // the order checks.
  for (const auto& b : e.breadcrumbs) out.push_back(b.message.value_or("?"));
  return out;
}

TEST(TelemetryBeforeSend, TagsInTheirOrder) {
  DaemonTrail trail;
  trail.record(DaemonState::Failed, "daemon.exited", at(1));
  auto sent = before_send(*context_with(trail), Event{.event_id = EventId::random()});
  ASSERT_TRUE(sent);
  // The whole list is compared, so an extra tag or a changed order fails as well as a missing one.
  EXPECT_EQ(tag_keys(*sent),
            (std::vector<std::string>{"app_release", "arch", "os", "install_id", "internal",
                                      "daemon_state", "daemon_status_code"}));
  EXPECT_EQ(*sent->tag("app_release"), "zelk-desktop@0.3.21");
  EXPECT_EQ(*sent->tag("arch"), "x86_64");
  EXPECT_EQ(*sent->tag("os"), "Linux 6.1.0");
  EXPECT_EQ(*sent->tag("internal"), "true");
  EXPECT_EQ(*sent->tag("daemon_state"), "failed");
  EXPECT_EQ(*sent->tag("daemon_status_code"), "daemon.exited");
}

// The two daemon tags follow opposite rules. The state is overwritten with the trail's latest,
// "starting" becoming "failed", while a status code already set on the event wins over the trail's
// "daemon.exited".
TEST(TelemetryBeforeSend, OwnStatusCodeKeptAndStateReplaced) {
  DaemonTrail trail;
  trail.record(DaemonState::Failed, "daemon.exited", at(1));
  Event e{.event_id = EventId::random()};
  e.set_tag("daemon_state", "starting");
  e.set_tag("daemon_status_code", "daemon.untrusted");
  auto sent = before_send(*context_with(trail), std::move(e));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->tag("daemon_state"), "failed");
  EXPECT_EQ(*sent->tag("daemon_status_code"), "daemon.untrusted");
}

TEST(TelemetryBeforeSend, NoTrailNoDaemonTagsAndOptionalTagsLeftOut) {
  DaemonTrail trail;
  // This context is built by hand without the system summary, install id and internal flag. The
  // trail is present but empty, so two tags remain and no daemon tag is made up.
  BeforeSendContext ctx(scrubber(), std::nullopt);
  ctx.trail = &trail;
  auto sent = before_send(ctx, Event{.event_id = EventId::random()});
  ASSERT_TRUE(sent);
  EXPECT_EQ(tag_keys(*sent), (std::vector<std::string>{"app_release", "arch"}));
  EXPECT_TRUE(sent->breadcrumbs.empty());
}

TEST(TelemetryBeforeSend, BreadcrumbsMergedAndSortedStably) {
  DaemonTrail trail;
  trail.record(DaemonState::Starting, std::nullopt, at(3));
  trail.record(DaemonState::Running, std::nullopt, at(5));
  trail.record(DaemonState::Failed, "daemon.exited", at(7));
  Event e{.event_id = EventId::random()};
  // The event's own breadcrumbs are added out of order, 5 before 1, and one shares its time with
  // the trail's "running". Sorted, the times are 1, 3, 5, 5, 7; at the tie the event's own entry
  // stays ahead of the daemon's, so the own entries have to stand first when the stable sort
  // starts.
  e.breadcrumbs.push_back(Breadcrumb{.timestamp = at(5), .message = "own at 5"});
  e.breadcrumbs.push_back(Breadcrumb{.timestamp = at(1), .message = "own at 1"});
  auto sent = before_send(*context_with(trail), std::move(e));
  ASSERT_TRUE(sent);
  EXPECT_EQ(crumb_messages(*sent),
            (std::vector<std::string>{"own at 1", "daemon starting", "own at 5", "daemon running",
                                      "daemon failed (daemon.exited)"}));
}

TEST(TelemetryBeforeSend, IdentifyingFieldsRemovedAndTextScrubbed) {
  DaemonTrail trail;
  Event e{.event_id = EventId::random()};
  e.server_name = "ann-laptop";
  e.user = EventJson{{"id", "ann"}, {"ip_address", "10.0.0.2"}};
  e.request = EventJson{{"url", "https://example.com"}};
  // One message holds a path in the data folder, the home folder alone and a bearer token, to show
  // that the replacements work side by side in the same text.
  e.message = "cannot open /srv/zelk-data/session.bin for /home/ann with Bearer abc";
  e.extra["note"] = "ann@example.com";
  // A trace id is also 32 hex digits, the shape that the scrubber hides elsewhere. It has to come
  // through unchanged, or the trace context would no longer read back.
  e.contexts.emplace_back("trace", EventJson{{"type", "trace"},
                                             {"trace_id", std::string(32, 'a')},
                                             {"span_id", std::string(16, 'b')}});
  auto sent = before_send(*context_with(trail), std::move(e));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->server_name);
  EXPECT_FALSE(sent->user);
  EXPECT_FALSE(sent->request);
  EXPECT_EQ(*sent->message, "cannot open <data-dir>/session.bin for <home> with Bearer <redacted>");
  EXPECT_EQ(sent->extra["note"], "<email>");
  ASSERT_EQ(sent->contexts.size(), 1u);
  EXPECT_EQ(sent->contexts[0].second["trace_id"], std::string(32, 'a'));
}

TEST(TelemetryBeforeSend, ContextsThatNoLongerReadBackAreLeftOut) {
  DaemonTrail trail;
  log::Capture capture;
  Event e{.event_id = EventId::random()};
  e.message = "kept";
  // A simple-form UUID is 32 hex digits, which the scrubber hides, and then no longer a UUID.
  e.contexts.emplace_back("profile", EventJson{{"type", "profile"},
                                               {"profile_id", EventId::random().simple()}});
  auto sent = before_send(*context_with(trail), std::move(e));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->contexts.empty());
  EXPECT_EQ(*sent->message, "kept");
  // Losing the contexts is reported once as a warning, and the rest of the event, here its
  // message, still goes out.
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].target, "zelk_desktop_lib::telemetry");
  EXPECT_TRUE(entries[0].message.starts_with("crash report sent without contexts ("))
      << entries[0].message;
}

TEST(TelemetryBeforeSend, ReportThatCannotBeReadBackIsDropped) {
  DaemonTrail trail;
  log::Capture capture;
  Event e{.event_id = EventId::random()};
  Exception x;
  x.type = "boom";
  x.stacktrace = Stacktrace{{Frame{.instruction_addr = 0x12345678}}};
  e.exceptions.push_back(x);
  // The data folder is given as the exact text of the frame's address. This forces a failed
  // read-back in a part of the event that cannot simply be left out.
  BeforeSendContext ctx(std::make_shared<const Scrubber>(std::filesystem::path("0x12345678"),
                                                         std::nullopt),
                        std::nullopt);
  ctx.trail = &trail;
  // The folder prefix turns the frame's address into a placeholder, outside the contexts.
  EXPECT_FALSE(before_send(ctx, std::move(e)));
  // A dropped event leaves this one log line as its trace, with the cause in the brackets.
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("crash report dropped: cannot re-read after scrubbing ("))
      << messages[0];
}

TEST(TelemetryDaemonTrail, RepeatsAreSkippedAndTheRingKeepsTen) {
  DaemonTrail trail;
  trail.record(DaemonState::Starting, std::nullopt, at(1));
  trail.record(DaemonState::Running, std::nullopt, at(2));
  // Running is recorded twice in a row without a code, so the second is skipped: four calls leave
  // three entries.
  trail.record(DaemonState::Running, std::nullopt, at(3));
  trail.record(DaemonState::Failed, "daemon.exited", at(4));
  auto snap = trail.snapshot();
  ASSERT_EQ(snap.ring.size(), 3u);
  const Breadcrumb& last = snap.ring.back();
  EXPECT_EQ(last.message, "daemon failed (daemon.exited)");
  EXPECT_EQ(last.category, "daemon");
  EXPECT_EQ(last.type, "default");
  EXPECT_EQ(last.level, Level::Warning);
  // The code appears both in the message and as data, and this failed entry is a warning. The
  // running entry checked below has no code, so its data stays empty and its level is info.
  EXPECT_EQ(last.data, (EventJson{{"code", "daemon.exited"}}));
  EXPECT_EQ(last.timestamp, at(4));
  EXPECT_EQ(snap.ring[1].level, Level::Info);
  EXPECT_TRUE(snap.ring[1].data.empty());
  EXPECT_EQ(snap.last, (DaemonTrail::Last{"failed", "daemon.exited"}));
  // The same state with another code is a change.
  trail.record(DaemonState::Failed, "daemon.untrusted", at(5));
  EXPECT_EQ(trail.snapshot().ring.size(), 4u);

  // Eleven alternating states, at times 0 to 10, leave no repeats to skip. The ring holds ten, so
  // the entry at 0 is pushed out and those from 1 to 10 remain.
  DaemonTrail full;
  for (int i = 0; i < 11; ++i)
    full.record(i % 2 ? DaemonState::Running : DaemonState::Stopped, std::nullopt, at(i));
  auto ring = full.snapshot().ring;
  ASSERT_EQ(ring.size(), 10u);
  EXPECT_EQ(ring.front().timestamp, at(1));
  EXPECT_EQ(ring.back().timestamp, at(10));
}

TEST(TelemetryDaemonTrail, CredentialEpoch) {
  // The starting point for the cases: a managed, running daemon with a known address and process
  // id. The epoch stays the same only while all of these still hold.
  const StatusFacts running{DaemonState::Running, std::nullopt, "http://127.0.0.1:27100", 41, true};
  struct Case {
    const char* name;
    StatusFacts next;
    std::uint64_t epoch;
    std::uint64_t expected;
  };
  // Changes a copy, so each case differs from the starting point in one field and the baseline
  // stays intact for the next.
  auto with = [&](auto change) {
    StatusFacts s = running;
    change(s);
    return s;
  };
  // A new status code alone leaves the epoch at 5; the other single changes raise it to 6. A lost
  // process id counts as a change, since the same process can no longer be shown to run. At
  // kMaxCredentialEpoch the value stays put instead of going past the limit, and one below it
  // still takes the last step.
  const std::vector<Case> cases = {
      {"same running daemon", running, 5, 5},
      {"same daemon with a code", with([](auto& s) { s.code = "x"; }), 5, 5},
      {"another process", with([](auto& s) { s.pid = 42; }), 5, 6},
      {"process id lost", with([](auto& s) { s.pid.reset(); }), 5, 6},
      {"another base URL", with([](auto& s) { s.base_url = "http://127.0.0.1:27101"; }), 5, 6},
      {"not managed", with([](auto& s) { s.managed = false; }), 5, 6},
      {"stopped", with([](auto& s) { s.state = DaemonState::Stopped; }), 5, 6},
      {"failed", with([](auto& s) { s.state = DaemonState::Failed; }), 5, 6},
      {"starting", with([](auto& s) { s.state = DaemonState::Starting; }), 5, 6},
      {"at the limit", with([](auto& s) { s.state = DaemonState::Stopped; }),
       kMaxCredentialEpoch, kMaxCredentialEpoch},
      {"just below", with([](auto& s) { s.state = DaemonState::Stopped; }),
       kMaxCredentialEpoch - 1, kMaxCredentialEpoch},
  };
  for (const Case& c : cases) {
    DaemonTrail trail;
    EXPECT_EQ(record_daemon_status(c.epoch, running, c.next, trail), c.expected) << c.name;
    // The status goes into the trail whether or not the epoch moved. A fresh trail for each case
    // keeps the skipping of repeats from hiding that.
    EXPECT_EQ(trail.snapshot().ring.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zelk::desktop::telemetry
