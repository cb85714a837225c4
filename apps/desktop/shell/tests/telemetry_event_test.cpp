#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/dsn.hpp"
#include "telemetry/event.hpp"
#include "telemetry_support.hpp"

namespace zelk::desktop::telemetry {
namespace {

TEST(TelemetryDsn, ParsesTheEndpointForm) {
  auto dsn = parse_dsn("  https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/2 \n");
  ASSERT_TRUE(dsn) << dsn.error();
  EXPECT_EQ(dsn->text, "https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/2");
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->host, "o1.ingest.example.io");
  EXPECT_EQ(dsn->project_id, "2");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.io/api/2/envelope/");
  EXPECT_EQ(dsn->auth_header("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123456789abcdef0123456789abcdef");

  auto with_path = parse_dsn("http://key:secret@127.0.0.1:9000/sub/dir/3");
  ASSERT_TRUE(with_path) << with_path.error();
  EXPECT_EQ(with_path->public_key, "key");
  EXPECT_EQ(with_path->envelope_url(), "http://127.0.0.1:9000/sub/dir/api/3/envelope/");

  auto v6 = parse_dsn("https://k@[::1]:443/2");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->envelope_url(), "https://[::1]:443/api/2/envelope/");

  for (const char* bad : {"", "not a url", "ftp://k@host/2", "https://host/2", "https://@host/2",
                          "https://k@/2", "https://k@host", "https://k@host/", "https://k@host/2?x=1",
                          "https://k@host:99999/2"})
    EXPECT_FALSE(parse_dsn(bad)) << bad;
}

TEST(TelemetryDsn, UrlHost) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://0123@o1.Ingest.Example.io/2", "o1.ingest.example.io"},
      {"https://host:8443/x?y#z", "host"},
      {"http://[::1]:80/", "[::1]"},
      {"https:///nohost", std::nullopt},
      {"mailto:ann@example.com", std::nullopt},
      {"", std::nullopt},
      {"host.example.com", std::nullopt},
      {"https://bad host/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.text), c.host) << c.text;
}

TEST(TelemetryEvent, IdentifierForms) {
  const EventId id = EventId::random();
  EXPECT_EQ(id.simple().size(), 32u);
  const std::string h = id.hyphenated();
  ASSERT_EQ(h.size(), 36u);
  EXPECT_EQ(h[14], '4');
  EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
  EXPECT_EQ(EventId::parse(h), id);
  EXPECT_EQ(EventId::parse(id.simple()), id);
  EXPECT_FALSE(EventId::parse("<hex>"));
  EXPECT_TRUE(EventId{}.is_nil());
}

Event sample_event() {
  Event e;
  e.event_id = EventId::random();
  e.timestamp = Timestamp(std::chrono::microseconds(1'700'000'000'123'456));
  e.level = Level::Warning;
  e.message = "hello";
  e.release = "zelk-desktop@0.3.21";
  e.set_tag("zeta", "1");
  e.set_tag("alpha", "2");
  e.set_tag("zeta", "3");  // replaced in place, keeps its position
  Breadcrumb b;
  b.timestamp = Timestamp(std::chrono::microseconds(1'700'000'000'000'001));
  b.category = "daemon";
  b.message = "daemon running";
  b.data["code"] = "x";
  e.breadcrumbs.push_back(b);
  Exception x;
  x.type = "SIGSEGV";
  x.value = "Segmentation fault";
  x.mechanism = Mechanism{"signalhandler", false, EventJson{{"signal", {{"number", 11}}}}};
  x.stacktrace = Stacktrace{{Frame{"main", "/usr/bin/Zelk", 0x401000}, Frame{std::nullopt, std::nullopt, 0x7f00}}};
  e.exceptions.push_back(x);
  e.threads.push_back(Thread{7, "zelk-worker", true, true, std::nullopt});
  e.contexts.emplace_back("os", EventJson{{"type", "os"}, {"name", "Linux"}});
  e.sdk = Sdk{"zelk-crash-client", "0.3.21"};
  return e;
}

TEST(TelemetryEvent, JsonFormReadsBackAndKeepsTagOrder) {
  const Event e = sample_event();
  const EventJson j = to_json(e);
  const std::string text = write_json_text(j);
  EXPECT_EQ(testing::ordered_keys(text, {"tags"}), (std::vector<std::string>{"zeta", "alpha"}));
  auto back = event_from_json(j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_json(*back), j);
  EXPECT_EQ(back->timestamp, e.timestamp);
  EXPECT_EQ(back->breadcrumbs.at(0).timestamp, e.breadcrumbs.at(0).timestamp);
  EXPECT_EQ(*back->tag("zeta"), "3");
  EXPECT_EQ(j["exception"]["values"][0]["stacktrace"]["frames"][0]["instruction_addr"], "0x401000");
}

TEST(TelemetryEvent, ReadingBackRefusesValuesThatNoLongerFit) {
  const EventJson good = to_json(sample_event());
  struct Case {
    const char* name;
    std::function<void(EventJson&)> spoil;
  };
  const std::vector<Case> cases = {
      {"event id", [](EventJson& j) { j["event_id"] = "<hex>"; }},
      {"unknown member", [](EventJson& j) { j["surprise"] = 1; }},
      {"tag type", [](EventJson& j) { j["tags"]["zeta"] = 5; }},
      {"frame address", [](EventJson& j) {
         j["exception"]["values"][0]["stacktrace"]["frames"][0]["instruction_addr"] = "<hex>";
       }},
      {"profile id", [](EventJson& j) {
         j["contexts"]["profile"] = {{"type", "profile"}, {"profile_id", "<hex>"}};
       }},
      {"trace id", [](EventJson& j) {
         j["contexts"]["trace"] = {{"type", "trace"}, {"trace_id", "<hex>"}, {"span_id", "0123456789abcdef"}};
       }},
      {"os name", [](EventJson& j) { j["contexts"]["os"]["name"] = 3; }},
      {"breadcrumb level", [](EventJson& j) { j["breadcrumbs"]["values"][0]["level"] = "loud"; }},
  };
  for (const Case& c : cases) {
    EventJson j = good;
    c.spoil(j);
    EXPECT_FALSE(event_from_json(j)) << c.name;
  }
}

TEST(TelemetryEvent, WrittenTextIsAlwaysJson) {
  EventJson j = {{"message", "bad \xff byte"}, {"k\xfe", "v"}};
  const std::string text = write_json_text(j);
  auto back = common::json::read_value(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)["message"], "bad \xEF\xBF\xBD byte");
}

TEST(TelemetryEvent, EnvelopeLines) {
  const EventId id = EventId::random();
  const std::string payload = R"({"event_id":"x"})";
  const std::string env = make_event_envelope(
      id, "https://k@h/2", payload, Timestamp(std::chrono::microseconds(1'700'000'000'000'006)));
  const auto parsed = testing::parse_envelope(env);
  EXPECT_EQ(parsed.header_line, R"({"event_id":")" + id.simple() +
                                    R"(","sent_at":"2023-11-14T22:13:20.000006Z","dsn":"https://k@h/2"})");
  EXPECT_EQ(parsed.item_header_line, R"({"type":"event","length":16})");
  EXPECT_EQ(parsed.payload, payload);
  EXPECT_EQ(env.back(), '\n');
}

}  // namespace
}  // namespace zelk::desktop::telemetry
