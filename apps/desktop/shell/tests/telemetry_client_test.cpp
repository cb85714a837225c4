#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "telemetry_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::telemetry {
namespace {

namespace log = common::log;
using namespace std::chrono_literals;
using testing::CrashStandin;
using testing::ordered_keys;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScratchDir;

// A home folder, a settings folder inside it and a data folder outside it, so "<home>" and
// "<data-dir>" can be told apart.
class TelemetryReports : public ::testing::Test {
 protected:
  // Only the home and data folders are created. The settings folder is left missing on purpose of
  // the tests that expect telemetry to make it, and the cleared variables keep the caller's
  // environment from changing the home folder or the tags.
  TelemetryReports()
      : home_(dir_.path() / "home"),
        settings_(home_ / ".config" / "zelk-desktop"),
        data_(dir_.path() / "data"),
        home_env_("HOME", home_.string()),
        profile_env_("USERPROFILE", std::nullopt),
        internal_env_("ZELK_INTERNAL", std::nullopt),
        test_env_("ZELK_TELEMETRY_TEST", std::nullopt) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(data_);
  }

  Telemetry::Options options_for(const CrashStandin& standin) {
    Telemetry::Options o;
    // The blanks and line break around the address must be trimmed before use, as every test that
    // takes these options depends on it.
    o.endpoints = {"  " + standin.dsn() + "\n", ""};
    o.trail = &trail_;
    return o;
  }

  // The scratch folder is declared first because members are initialised in declaration order, and
  // the paths and the HOME value below are built from it. Destruction runs in reverse, so the
  // environment is restored before the folder object goes.
  ScratchDir dir_;
  std::filesystem::path home_, settings_, data_;
  ScopedEnv home_env_, profile_env_, internal_env_, test_env_;
  DaemonTrail trail_;
};

TEST_F(TelemetryReports, CapturedReportReachesTheHostScrubbed) {
  CrashStandin standin;
  // The state is recorded before reporting is switched on, yet it must show up in the later report
  // as a tag and as a breadcrumb.
  trail_.record(DaemonState::Running, std::nullopt);
  Telemetry telemetry(settings_, options_for(standin));
  log::Capture capture;
  telemetry.configure(true, data_);
  ASSERT_TRUE(telemetry.is_enabled());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"crash reports on -> 127.0.0.1 (zelk-desktop@0.3.21, production)"}));

  auto client = telemetry.client();
  ASSERT_TRUE(client);
  // The client held by this object is also the one that the rest of the process gets.
  EXPECT_EQ(current_client(), client);
  // The pause keeps the two breadcrumbs' times apart. With equal times the event's own entry would
  // be placed before the daemon's, and the order checked below would turn round.
  std::this_thread::sleep_for(2ms);
  client->add_breadcrumb(Breadcrumb{.category = "ui", .message = "user opened settings"});
  // The token is announced in lower case, and the expected text has "Bearer", so the match ignores
  // case and the replacement writes its own spelling.
  const EventId id = client->capture_message(
      "cannot read " + (data_ / "session.bin").string() + " or " + (home_ / "notes").string() +
          ": Authorization: bearer s3cr3t",
      Level::Error);
  ASSERT_FALSE(id.is_nil());
  EXPECT_TRUE(client->flush(5s));

  auto got = standin.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  // The number in the path is the project at the end of the host's address, in the form the Sentry
  // envelope endpoint uses.
  EXPECT_EQ(e.request_path, "/api/2/envelope/");
  EXPECT_NE(e.request_headers["X-Sentry-Auth"].get<std::string>().find(
                std::string("sentry_key=") + CrashStandin::kPublicKey),
            std::string::npos);
  EXPECT_EQ(e.request_headers["Content-Type"], "application/x-sentry-envelope");
  EXPECT_EQ(e.header["event_id"], id.simple());
  EXPECT_EQ(e.header["dsn"], standin.dsn());
  EXPECT_EQ(e.item_header["type"], "event");
  // The item header gives the payload's size in bytes, which a receiver needs to find where the
  // item ends.
  EXPECT_EQ(e.item_header["length"], e.payload.size());

  const auto& ev = e.event;
  EXPECT_EQ(ev["message"], "cannot read <data-dir>/session.bin or <home>/notes: Authorization: "
                           "Bearer <redacted>");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["release"], "zelk-desktop@0.3.21");
  EXPECT_EQ(ev["environment"], "production");
  // The order is read from the payload text itself. The internal tag is missing because its
  // variable is cleared, and the status code because the trail's running state has none.
  EXPECT_EQ(ordered_keys(e.payload, {"tags"}),
            (std::vector<std::string>{"app_release", "arch", "os", "install_id", "daemon_state"}));
  // The fixture did not create this file: telemetry made the settings folder and stored a new id
  // there, and the tag has to match it.
  EXPECT_EQ(ev["tags"]["install_id"], read_file(settings_ / "crash-report-install-id"));
  EXPECT_EQ(ev["tags"]["daemon_state"], "running");
  for (const char* removed : {"server_name", "user", "request"})
    EXPECT_FALSE(ev.contains(removed)) << removed;

  const auto& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "daemon running");
  EXPECT_EQ(crumbs[1]["message"], "user opened settings");

  for (const char* name : {"os", "runtime", "device", "trace"})
    EXPECT_TRUE(ev["contexts"].contains(name)) << name;
  EXPECT_EQ(ev["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
  const auto& thread = ev["threads"]["values"][0];
  EXPECT_TRUE(thread["current"].get<bool>());
  EXPECT_FALSE(thread["stacktrace"]["frames"].empty());
}

TEST_F(TelemetryReports, NothingReachesTheHostWhileOff) {
  CrashStandin standin;
  // With this variable set, test events get past the build check, so the errors below come from
  // reporting being off or having no address.
  ScopedEnv test_events("ZELK_TELEMETRY_TEST", "");
  {
    Telemetry telemetry(settings_, options_for(standin));
    telemetry.configure(false, data_);
    EXPECT_FALSE(telemetry.is_enabled());
    EXPECT_FALSE(telemetry.client());
    EXPECT_EQ(telemetry.data_folder(), data_);  // stored even while off
    EXPECT_EQ(capture_test_event(telemetry).error(), "crash reports are off");

    telemetry.configure(true, std::nullopt);
    auto client = telemetry.client();
    ASSERT_TRUE(client);
    log::Capture capture;
    telemetry.configure(false, std::nullopt);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"crash reports off"}));
    EXPECT_FALSE(telemetry.is_enabled());
    EXPECT_FALSE(current_client());
    // The test still holds the old client after the switch, and a capture through it has to give
    // the nil id instead of queueing a report.
    EXPECT_TRUE(client->capture_message("after switching off", Level::Error).is_nil());
  }
  {
    Telemetry::Options no_endpoint;
    no_endpoint.endpoints = {" \t\n", standin.dsn(3)};
    no_endpoint.trail = &trail_;
    Telemetry telemetry(settings_, no_endpoint);
    telemetry.configure(true, data_);
    EXPECT_FALSE(telemetry.is_enabled());
    EXPECT_EQ(status(telemetry).serialize(),
              R"({"available":false,"enabled":false,"host":null,"release":"zelk-desktop@0.3.21","environment":"production"})");
    EXPECT_EQ(capture_test_event(telemetry).error(),
              "this build has no crash-report DSN (ZELK_CRASH_REPORT_DSN_DESKTOP)");
  }
  // Delivery runs in the background, so a wrongly sent report needs time to arrive before a count
  // of zero means anything.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(standin.envelopes_raw_count(), 0u);
}

// With the default settings start-up switches the client on before the log has an output; the
// "on" line must still reach the log once, when the set-up step repeats the call, and only then.
TEST_F(TelemetryReports, OnLineOwedFromBeforeTheLogIsWrittenOnceAtSetUp) {
  CrashStandin standin;
  Telemetry telemetry(settings_, options_for(standin));
  telemetry.configure(true, std::nullopt);  // start-up: no logger yet
  ASSERT_TRUE(telemetry.is_enabled());
  // Capturing starts after the first call, so the line from that call has nowhere to go, just as
  // at start-up. Three calls with reporting on then give one line.
  log::Capture capture;
  telemetry.configure(true, data_);  // set-up
  telemetry.configure(true, data_);  // a later settings change
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"crash reports on -> 127.0.0.1 (zelk-desktop@0.3.21, production)"}));
}

// Start-up switches crash reporting on before the data folder is known; the set-up step then
// hands the folder over. Reports from then on must hide it, without a second "on" line.
TEST_F(TelemetryReports, DataFolderLearnedWhileRunningIsScrubbedFromThenOn) {
  CrashStandin standin;
  Telemetry telemetry(settings_, options_for(standin));
  log::Capture capture;
  telemetry.configure(true, std::nullopt);
  const std::string path = (data_ / "logs" / "desktop.log").string();
  // Scrubbing happens when the message is captured, not when it is sent. This path stays readable
  // although the folder becomes known before the flush.
  telemetry.client()->capture_message("before: " + path, Level::Error);
  telemetry.configure(true, data_);
  telemetry.client()->capture_message("after: " + path, Level::Error);
  auto other = dir_.path() / "moved";
  telemetry.configure(true, other);
  // A new folder replaces the old one instead of joining it: the path under "moved" is hidden, and
  // the one under the former data folder is shown in full again.
  telemetry.client()->capture_message("moved: " + (other / "x").string() + " " + path, Level::Error);
  ASSERT_TRUE(telemetry.client()->flush(5s));
  EXPECT_EQ(capture.messages().size(), 1u);

  auto got = standin.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> messages;
  for (const auto& e : got) messages.push_back(e.event["message"].get<std::string>());
  // Sorting puts the messages in alphabetical order, after, before, moved, so the check does not
  // depend on the order of arrival.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"after: <data-dir>/logs/desktop.log",
                                                "before: " + path,
                                                "moved: <data-dir>/x " + path}));
}

TEST_F(TelemetryReports, TestEventCommandBody) {
  CrashStandin standin;
  Telemetry telemetry(settings_, options_for(standin));
  telemetry.configure(true, data_);
  EXPECT_EQ(capture_test_event(telemetry).error(), "test events are only available in debug builds");
  {
    // The byte 0xff is not valid UTF-8. Such a value is refused with the same message as a
    // variable that is not set.
    ScopedEnv bad("ZELK_TELEMETRY_TEST", "\xff");
    EXPECT_EQ(capture_test_event(telemetry).error(), "test events are only available in debug builds");
  }
  ScopedEnv allowed("ZELK_TELEMETRY_TEST", "");
  auto id = capture_test_event(telemetry);
  ASSERT_TRUE(id) << id.error();
  // The command answers with the hyphenated form of 36 characters, while the envelope header
  // carries the 32 plain digits, so the id is parsed before the two are compared.
  ASSERT_EQ(id->size(), 36u);
  auto got = standin.envelopes();  // flushed before the reply
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(EventId::parse(*id)->simple(), got[0].header["event_id"]);
  EXPECT_EQ(got[0].event["message"], "telemetry_test_event: synthetic error from the Zelk desktop shell");
  EXPECT_EQ(got[0].event["level"], "error");
  EXPECT_EQ(status(telemetry).serialize(),
            R"({"available":true,"enabled":true,"host":"127.0.0.1","release":"zelk-desktop@0.3.21","environment":"production"})");
}

TEST_F(TelemetryReports, InstallIdAndInternalTags) {
  CrashStandin standin;
  std::filesystem::create_directories(settings_);
  // An id that is already on disk is kept: the line break is cut off, but the upper-case letters
  // reach the report unchanged.
  testing::write_file(settings_ / "crash-report-install-id", "ABCDEF01-2345-6789-ABCD-EF0123456789\n");
  // The blanks around the 1 are ignored, so the internal tag is set for both reports below.
  ScopedEnv internal("ZELK_INTERNAL", " 1 ");
  {
    Telemetry telemetry(settings_, options_for(standin));
    telemetry.configure(true, data_);
    telemetry.client()->capture_message("one", Level::Error);
    telemetry.shutdown();  // the exit path: queued reports go out first
    EXPECT_FALSE(telemetry.is_enabled());
  }
  {
    // A settings folder that cannot be created: reports go out without an install id.
    testing::write_file(dir_.path() / "blocked", "");
    Telemetry telemetry(dir_.path() / "blocked" / "zelk-desktop", options_for(standin));
    telemetry.configure(true, data_);
    telemetry.client()->capture_message("two", Level::Error);
    telemetry.shutdown();
  }
  auto got = standin.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // The map points into the received list, which must not change while these pointers are in use.
  std::map<std::string, const testing::ReceivedEnvelope*> by_message;
  for (const auto& e : got) by_message[e.event["message"].get<std::string>()] = &e;
  const auto& one = *by_message.at("one");
  EXPECT_EQ(one.event["tags"]["install_id"], "ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ(one.event["tags"]["internal"], "true");
  const auto& two = *by_message.at("two");
  // The missing install id leaves no empty tag behind, and the daemon tags are absent because this
  // test records no state.
  EXPECT_EQ(ordered_keys(two.payload, {"tags"}),
            (std::vector<std::string>{"app_release", "arch", "os", "internal"}));
}

TEST(TelemetryTransport, HttpsWithTheHostsCertificateOnly) {
  CrashStandin standin(CrashStandin::Config{.tls = true});
  auto dsn = parse_dsn(standin.dsn());
  ASSERT_TRUE(dsn);
  const EventId id = EventId::random();
  const std::string envelope =
      make_event_envelope(id, dsn->text, R"({"event_id":")" + id.simple() + R"("})", now_timestamp());
  TransportOptions o{.url = dsn->envelope_url(), .auth_header = dsn->auth_header("t/1"), .user_agent = "t/1"};
  // Both transports send the same envelope to the same host and differ only in the certificate
  // file. Without it the connection is refused.
  Transport untrusted(o);
  ASSERT_TRUE(untrusted.send(envelope));
  // A flush reports that the queue has been worked off, not that the host got the data: it is true
  // here although the one request failed. The counters tell the two apart.
  EXPECT_TRUE(untrusted.flush(10s));
  EXPECT_EQ(untrusted.stats().failed, 1u);
  o.ca_file = standin.ca_file();
  Transport trusted(o);
  ASSERT_TRUE(trusted.send(envelope));
  EXPECT_TRUE(trusted.flush(10s));
  EXPECT_EQ(trusted.stats().delivered, 1u);
  auto got = standin.envelopes();
  // One envelope for two sends shows that the refused connection gave nothing to the host.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header["event_id"], id.simple());
}

TEST(TelemetryTransport, QueueIsBoundedAndCloseKeepsItsTimeLimit) {
  // This host takes a request and never answers it, which keeps the sending thread busy for the
  // whole test.
  CrashStandin standin(CrashStandin::Config{.hang = true});
  auto dsn = parse_dsn(standin.dsn());
  ASSERT_TRUE(dsn);
  Transport transport(TransportOptions{.url = dsn->envelope_url(),
                                       .auth_header = dsn->auth_header("t/1"),
                                       .user_agent = "t/1",
                                       .capacity = 2});
  ASSERT_TRUE(transport.send("first\n"));
  // Once the host holds the first request, two more fill the queue and a fourth is turned away.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The first request must have left the queue before the next sends. If it still held one of the
  // two places, the third message would be turned away instead of the fourth.
  while (standin.envelopes_raw_count() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(transport.send("second\n"));
  EXPECT_TRUE(transport.send("third\n"));
  EXPECT_FALSE(transport.send("fourth\n"));

  const auto start = std::chrono::steady_clock::now();
  // False means that the time ran out with work left. The lower bound below shows that close
  // really waited for its limit, the upper one that the stuck request could not hold it much
  // longer.
  EXPECT_FALSE(transport.close(2s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);  // the held request never ends by itself: anything near the limit is the limit
  std::this_thread::sleep_for(1500ms);  // the cut-off request ends at libcurl's next progress call
  const auto stats = transport.stats();
  EXPECT_EQ(stats.failed, 1u);
  // The four sends so far add up: the first was cut off and counts as failed; the second and
  // third, still queued at closing, and the refused fourth count as dropped.
  EXPECT_EQ(stats.dropped, 3u);
  EXPECT_EQ(stats.delivered, 0u);
  // A closed transport takes no more work, although closing has emptied its queue.
  EXPECT_FALSE(transport.send("late\n"));
}

}  // namespace
}  // namespace zelk::desktop::telemetry
