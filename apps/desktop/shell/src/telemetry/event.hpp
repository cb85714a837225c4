// The crash-report event of the Sentry protocol as this program builds it: identifiers, levels,
// breadcrumbs, exceptions, threads, stack frames, tags (kept in the order they were set) and
// contexts, with its JSON form, the strict reading back of that form, and the envelope that
// carries one event to the crash-report host. It does no I/O and knows nothing of settings,
// scrubbing or transport.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::desktop::telemetry {

// The event's JSON form keeps keys in the order they were written (tags are ordered).
using EventJson = nlohmann::ordered_json;
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

Timestamp now_timestamp();

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_text(Level level);
std::optional<Level> level_from_text(std::string_view text);

// 16 bytes; written as 32 lowercase hex digits in the protocol and in 8-4-4-4-12 groups for people.
struct EventId {
  std::array<std::uint8_t, 16> bytes{};

  static EventId random();  // version 4
  static std::optional<EventId> parse(std::string_view text);  // either form, either case
  [[nodiscard]] bool is_nil() const;
  [[nodiscard]] std::string simple() const;
  [[nodiscard]] std::string hyphenated() const;
  bool operator==(const EventId&) const = default;
};

struct Breadcrumb {
  Timestamp timestamp{};
  std::string type = "default";
  std::optional<std::string> category;
  std::optional<std::string> message;
  Level level = Level::Info;
  EventJson data = EventJson::object();
};

struct Frame {
  std::optional<std::string> function;
  std::optional<std::string> package;  // the object file the address lies in
  std::optional<std::uint64_t> instruction_addr;
};

struct Stacktrace {
  std::vector<Frame> frames;  // oldest (outermost caller) first
};

struct Mechanism {
  std::string type;
  std::optional<bool> handled;
  EventJson meta = EventJson::object();
};

struct Exception {
  std::string type;
  std::optional<std::string> value;
  std::optional<std::uint64_t> thread_id;
  std::optional<Mechanism> mechanism;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  bool crashed = false;
  bool current = false;
  std::optional<Stacktrace> stacktrace;
};

struct Sdk {
  std::string name;
  std::string version;
};

struct Event {
  EventId event_id;
  Timestamp timestamp{};
  Level level = Level::Error;
  std::string platform = "native";
  std::optional<std::string> logger;
  std::optional<std::string> message;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> server_name;
  std::optional<EventJson> user;     // an object
  std::optional<EventJson> request;  // an object
  std::vector<std::pair<std::string, std::string>> tags;
  // How the receiving host groups the event; empty leaves it to the host.
  std::vector<std::string> fingerprint;
  EventJson extra = EventJson::object();
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
  // Each an object with its "type"; the known types ("os", "runtime", "device", "app", "trace",
  // "profile") have typed members.
  std::vector<std::pair<std::string, EventJson>> contexts;
  std::optional<Sdk> sdk;

  // Replaces the value in place when the key is there, else appends.
  void set_tag(std::string_view key, std::string_view value);
  [[nodiscard]] const std::string* tag(std::string_view key) const;
  [[nodiscard]] bool has_context(std::string_view name) const;
};

// The event document of the protocol.
EventJson to_json(const Event& event);
// Reads an event back from its JSON form. Members of the wrong type, unknown top-level members
// and context members that do not fit their context type are refused with a short reason.
std::expected<Event, std::string> event_from_json(const EventJson& json);

// Compact text in the document's own key order, through the project's JSON writer.
std::string write_json_text(const EventJson& json);

// One envelope carrying one event: header line {"event_id","sent_at","dsn"}, item header
// {"type":"event","length":N}, the payload, each ended by a line feed.
std::string make_event_envelope(const EventId& id, std::string_view dsn, std::string_view payload,
                                Timestamp sent_at);

// Fills `out` from the system's secure random source; a failing source stops the program, since
// report and install identifiers must never be predictable.
void random_bytes_or_abort(std::span<std::uint8_t> out);

}  // namespace zelk::desktop::telemetry
