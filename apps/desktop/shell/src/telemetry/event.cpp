#include "telemetry/event.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>

#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::telemetry {
namespace {

using Error = std::string;

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}
template <class T>
using Result = std::expected<T, Error>;

int hex_value(char c) { return common::hex_digit_value(c, common::HexCase::either); }

bool is_hex_of_length(const EventJson& v, std::size_t length) {
  return v.is_string() && common::is_hex_text(v.get_ref<const std::string&>(), length, common::HexCase::either);
}

double seconds_of(Timestamp t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

Result<Timestamp> timestamp_of(const EventJson& v, std::string_view where) {
  if (!v.is_number()) return std::unexpected(cat("`", where, "` must be a number"));
  const double s = v.get<double>();
  if (!std::isfinite(s) || s < 0 || s > 1e11)
    return std::unexpected(cat("`", where, "` is out of range"));
  return Timestamp(std::chrono::microseconds(std::llround(s * 1e6)));
}

std::string address_text(std::uint64_t address) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
  return buf;
}

Result<std::uint64_t> address_of(const EventJson& v) {
  if (!v.is_string()) return std::unexpected("`instruction_addr` must be a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return std::unexpected("`instruction_addr` must be a hexadecimal address");
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return std::unexpected("`instruction_addr` must be a hexadecimal address");
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

// Reading helpers: each checks one member and says which one is wrong.
struct ObjectReader {
  const EventJson& object;
  std::string_view where;

  const EventJson* find(std::string_view key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  Result<std::optional<std::string>> opt_string(std::string_view key) const {
    const EventJson* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string())
      return std::unexpected(cat("`", where, ".", key, "` must be a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  Result<std::string> string(std::string_view key) const {
    auto v = opt_string(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(cat("`", where, ".", key, "` is missing"));
    return std::move(**v);
  }
  Result<std::optional<std::uint64_t>> opt_unsigned(std::string_view key) const {
    const EventJson* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    if (!v->is_number_unsigned())
      return std::unexpected(cat("`", where, ".", key, "` must be an unsigned integer"));
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  }
  Result<std::optional<bool>> opt_bool(std::string_view key) const {
    const EventJson* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean())
      return std::unexpected(cat("`", where, ".", key, "` must be a boolean"));
    return std::optional<bool>(v->get<bool>());
  }
  Result<EventJson> opt_object(std::string_view key) const {
    const EventJson* v = find(key);
    if (!v || v->is_null()) return EventJson::object();
    if (!v->is_object())
      return std::unexpected(cat("`", where, ".", key, "` must be an object"));
    return *v;
  }
  // The "values" array of a {"values": [...]} member; empty when absent.
  Result<std::vector<const EventJson*>> values(std::string_view key) const {
    std::vector<const EventJson*> out;
    const EventJson* v = find(key);
    if (!v || v->is_null()) return out;
    if (!v->is_object())
      return std::unexpected(cat("`", where, ".", key, "` must be an object"));
    auto it = v->find("values");
    if (it == v->end()) return out;
    if (!it->is_array())
      return std::unexpected(cat("`", where, ".", key, ".values` must be an array"));
    for (const auto& e : *it) {
      if (!e.is_object())
        return std::unexpected(cat("`", where, ".", key, ".values` must hold objects"));
      out.push_back(&e);
    }
    return out;
  }
};

#define ZELK_TRY(var, expr)                                  \
  auto var##_result = (expr);                                \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

EventJson frames_json(const Stacktrace& st) {
  EventJson frames = EventJson::array();
  for (const Frame& f : st.frames) {
    EventJson frame = EventJson::object();
    if (f.function) frame["function"] = *f.function;
    if (f.package) frame["package"] = *f.package;
    if (f.instruction_addr) frame["instruction_addr"] = address_text(*f.instruction_addr);
    frames.push_back(std::move(frame));
  }
  EventJson out = EventJson::object();
  out["frames"] = std::move(frames);
  return out;
}

Result<std::optional<Stacktrace>> read_stacktrace(const ObjectReader& owner) {
  const EventJson* v = owner.find("stacktrace");
  if (!v || v->is_null()) return std::optional<Stacktrace>{};
  if (!v->is_object()) return std::unexpected("`stacktrace` must be an object");
  Stacktrace st;
  auto frames = v->find("frames");
  if (frames == v->end()) return std::optional<Stacktrace>(std::move(st));
  if (!frames->is_array()) return std::unexpected("`stacktrace.frames` must be an array");
  for (const auto& f : *frames) {
    if (!f.is_object()) return std::unexpected("`stacktrace.frames` must hold objects");
    ObjectReader r{f, "frame"};
    Frame frame;
    ZELK_TRY(function, r.opt_string("function"));
    ZELK_TRY(package, r.opt_string("package"));
    frame.function = std::move(function);
    frame.package = std::move(package);
    if (const EventJson* a = r.find("instruction_addr"); a && !a->is_null()) {
      ZELK_TRY(address, address_of(*a));
      frame.instruction_addr = address;
    }
    st.frames.push_back(std::move(frame));
  }
  return std::optional<Stacktrace>(std::move(st));
}

// Known context types have typed members; a value that no longer fits its type is refused.
Result<void> check_context(const std::string& name, const EventJson& value) {
  if (!value.is_object()) return std::unexpected(cat("context `", name, "` must be an object"));
  ObjectReader r{value, name};
  ZELK_TRY(type_member, r.opt_string("type"));
  const std::string type = type_member.value_or(name);
  auto strings = [&](std::initializer_list<std::string_view> keys) -> Result<void> {
    for (auto key : keys) {
      ZELK_TRY(s, r.opt_string(key));
      (void)s;
    }
    return {};
  };
  auto unsigneds = [&](std::initializer_list<std::string_view> keys) -> Result<void> {
    for (auto key : keys) {
      ZELK_TRY(u, r.opt_unsigned(key));
      (void)u;
    }
    return {};
  };
  if (type == "os") return strings({"name", "version", "build", "kernel_version", "raw_description"});
  if (type == "runtime") return strings({"name", "version", "raw_description"});
  if (type == "device") {
    if (auto s = strings({"name", "family", "model", "arch"}); !s) return s;
    return unsigneds({"memory_size", "free_memory", "processor_count"});
  }
  if (type == "app") return strings({"app_name", "app_version", "app_identifier", "build_type"});
  if (type == "trace") {
    const EventJson* trace_id = r.find("trace_id");
    const EventJson* span_id = r.find("span_id");
    if (!trace_id || !is_hex_of_length(*trace_id, 32))
      return std::unexpected(cat("context `", name, "`: `trace_id` must be 32 hex digits"));
    if (!span_id || !is_hex_of_length(*span_id, 16))
      return std::unexpected(cat("context `", name, "`: `span_id` must be 16 hex digits"));
    if (const EventJson* parent = r.find("parent_span_id");
        parent && !parent->is_null() && !is_hex_of_length(*parent, 16))
      return std::unexpected(
          cat("context `", name, "`: `parent_span_id` must be 16 hex digits"));
    return strings({"op", "status", "description"});
  }
  if (type == "profile") {
    const EventJson* id = r.find("profile_id");
    if (!id || !id->is_string() || !EventId::parse(id->get_ref<const std::string&>()))
      return std::unexpected(cat("context `", name, "`: `profile_id` must be a UUID"));
    return {};
  }
  return {};
}

// A report must stay JSON whatever bytes a caller put into it.
std::string valid_text(const std::string& s) {
  return common::is_valid_utf8(s) ? s : common::to_utf8_lossy(s);
}

void write_value(common::json::Writer& w, const EventJson& v) {
  switch (v.type()) {
    case EventJson::value_t::null:
    case EventJson::value_t::discarded:
    case EventJson::value_t::binary: w.null(); break;
    case EventJson::value_t::boolean: w.boolean(v.get<bool>()); break;
    case EventJson::value_t::number_unsigned: w.uint(v.get<std::uint64_t>()); break;
    case EventJson::value_t::number_integer: w.sint(v.get<std::int64_t>()); break;
    case EventJson::value_t::number_float: w.number(v.get<double>()); break;
    case EventJson::value_t::string: w.string(valid_text(v.get_ref<const std::string&>())); break;
    case EventJson::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case EventJson::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(valid_text(it.key()));
        write_value(w, it.value());
      }
      w.end_object();
      break;
  }
}

constexpr std::string_view kTopLevelKeys[] = {
    "event_id", "timestamp",  "platform",    "level",   "logger",    "message", "release",
    "environment", "server_name", "user",    "request", "tags",      "extra",   "breadcrumbs", "fingerprint",
    "exception", "threads",   "contexts",    "sdk"};

}  // namespace

Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

std::optional<Level> level_from_text(std::string_view text) {
  for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Fatal})
    if (level_text(l) == text) return l;
  return std::nullopt;
}

EventId EventId::random() {
  EventId id;
  random_bytes_or_abort(id.bytes);
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<EventId> EventId::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto decoded = common::hex_decode(digits, common::HexCase::either);
  if (!decoded) return std::nullopt;
  EventId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

bool EventId::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string EventId::simple() const { return common::hex_encode(bytes); }

std::string EventId::hyphenated() const {
  const std::string h = simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

void Event::set_tag(std::string_view key, std::string_view value) {
  for (auto& [k, v] : tags) {
    if (k == key) {
      v = value;
      return;
    }
  }
  tags.emplace_back(std::string(key), std::string(value));
}

const std::string* Event::tag(std::string_view key) const {
  for (const auto& [k, v] : tags)
    if (k == key) return &v;
  return nullptr;
}

bool Event::has_context(std::string_view name) const {
  for (const auto& [k, v] : contexts)
    if (k == name) return true;
  return false;
}

EventJson to_json(const Event& e) {
  EventJson j = EventJson::object();
  j["event_id"] = e.event_id.simple();
  j["timestamp"] = seconds_of(e.timestamp);
  j["platform"] = e.platform;
  j["level"] = level_text(e.level);
  if (e.logger) j["logger"] = *e.logger;
  if (e.message) j["message"] = *e.message;
  if (e.release) j["release"] = *e.release;
  if (e.environment) j["environment"] = *e.environment;
  if (e.server_name) j["server_name"] = *e.server_name;
  if (e.user) j["user"] = *e.user;
  if (e.request) j["request"] = *e.request;
  if (!e.tags.empty()) {
    EventJson tags = EventJson::object();
    for (const auto& [k, v] : e.tags) tags[k] = v;
    j["tags"] = std::move(tags);
  }
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (!e.fingerprint.empty()) j["fingerprint"] = e.fingerprint;
  if (!e.breadcrumbs.empty()) {
    EventJson values = EventJson::array();
    for (const Breadcrumb& b : e.breadcrumbs) {
      EventJson crumb = EventJson::object();
      crumb["timestamp"] = seconds_of(b.timestamp);
      crumb["type"] = b.type;
      if (b.category) crumb["category"] = *b.category;
      if (b.message) crumb["message"] = *b.message;
      crumb["level"] = level_text(b.level);
      if (!b.data.empty()) crumb["data"] = b.data;
      values.push_back(std::move(crumb));
    }
    j["breadcrumbs"] = EventJson{{"values", std::move(values)}};
  }
  if (!e.exceptions.empty()) {
    EventJson values = EventJson::array();
    for (const Exception& x : e.exceptions) {
      EventJson ex = EventJson::object();
      ex["type"] = x.type;
      if (x.value) ex["value"] = *x.value;
      if (x.thread_id) ex["thread_id"] = *x.thread_id;
      if (x.mechanism) {
        EventJson m = EventJson::object();
        m["type"] = x.mechanism->type;
        if (x.mechanism->handled) m["handled"] = *x.mechanism->handled;
        if (!x.mechanism->meta.empty()) m["meta"] = x.mechanism->meta;
        ex["mechanism"] = std::move(m);
      }
      if (x.stacktrace) ex["stacktrace"] = frames_json(*x.stacktrace);
      values.push_back(std::move(ex));
    }
    j["exception"] = EventJson{{"values", std::move(values)}};
  }
  if (!e.threads.empty()) {
    EventJson values = EventJson::array();
    for (const Thread& t : e.threads) {
      EventJson th = EventJson::object();
      if (t.id) th["id"] = *t.id;
      if (t.name) th["name"] = *t.name;
      th["crashed"] = t.crashed;
      th["current"] = t.current;
      if (t.stacktrace) th["stacktrace"] = frames_json(*t.stacktrace);
      values.push_back(std::move(th));
    }
    j["threads"] = EventJson{{"values", std::move(values)}};
  }
  if (!e.contexts.empty()) {
    EventJson contexts = EventJson::object();
    for (const auto& [name, value] : e.contexts) contexts[name] = value;
    j["contexts"] = std::move(contexts);
  }
  if (e.sdk) j["sdk"] = EventJson{{"name", e.sdk->name}, {"version", e.sdk->version}};
  return j;
}

std::expected<Event, std::string> event_from_json(const EventJson& j) {
  if (!j.is_object()) return std::unexpected("an event must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (auto k : kTopLevelKeys) known = known || it.key() == k;
    if (!known) return std::unexpected(cat("unknown event member `", it.key(), "`"));
  }
  ObjectReader r{j, "event"};
  Event e;
  ZELK_TRY(id_text, r.string("event_id"));
  auto id = EventId::parse(id_text);
  if (!id) return std::unexpected("`event.event_id` must be a UUID");
  e.event_id = *id;
  if (const EventJson* t = r.find("timestamp")) {
    ZELK_TRY(ts, timestamp_of(*t, "event.timestamp"));
    e.timestamp = ts;
  }
  ZELK_TRY(platform, r.opt_string("platform"));
  e.platform = platform.value_or("native");
  ZELK_TRY(level, r.opt_string("level"));
  if (level) {
    auto l = level_from_text(*level);
    if (!l) return std::unexpected(cat("unknown level `", *level, "`"));
    e.level = *l;
  }
  ZELK_TRY(logger, r.opt_string("logger"));
  ZELK_TRY(message, r.opt_string("message"));
  ZELK_TRY(release, r.opt_string("release"));
  ZELK_TRY(environment, r.opt_string("environment"));
  ZELK_TRY(server_name, r.opt_string("server_name"));
  e.logger = std::move(logger);
  e.message = std::move(message);
  e.release = std::move(release);
  e.environment = std::move(environment);
  e.server_name = std::move(server_name);
  for (std::string_view key : {"user", "request"}) {
    if (const EventJson* v = r.find(key); v && !v->is_null()) {
      if (!v->is_object()) return std::unexpected(cat("`event.", key, "` must be an object"));
      (key == "user" ? e.user : e.request) = *v;
    }
  }
  ZELK_TRY(tags, r.opt_object("tags"));
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected(cat("tag `", it.key(), "` must be a string"));
    e.tags.emplace_back(it.key(), it.value().get<std::string>());
  }
  ZELK_TRY(extra, r.opt_object("extra"));
  e.extra = std::move(extra);
  if (const EventJson* f = r.find("fingerprint"); f && !f->is_null()) {
    if (!f->is_array()) return std::unexpected(std::string("`event.fingerprint` must be an array"));
    for (const auto& part : *f) {
      if (!part.is_string()) return std::unexpected(std::string("`event.fingerprint` must hold strings"));
      e.fingerprint.push_back(part.get<std::string>());
    }
  }

  ZELK_TRY(crumbs, r.values("breadcrumbs"));
  for (const EventJson* c : crumbs) {
    ObjectReader cr{*c, "breadcrumb"};
    Breadcrumb b;
    const EventJson* t = cr.find("timestamp");
    if (!t) return std::unexpected("`breadcrumb.timestamp` is missing");
    ZELK_TRY(ts, timestamp_of(*t, "breadcrumb.timestamp"));
    b.timestamp = ts;
    ZELK_TRY(type, cr.opt_string("type"));
    b.type = type.value_or("default");
    ZELK_TRY(category, cr.opt_string("category"));
    ZELK_TRY(msg, cr.opt_string("message"));
    b.category = std::move(category);
    b.message = std::move(msg);
    ZELK_TRY(blevel, cr.opt_string("level"));
    if (blevel) {
      auto l = level_from_text(*blevel);
      if (!l) return std::unexpected(cat("unknown breadcrumb level `", *blevel, "`"));
      b.level = *l;
    }
    ZELK_TRY(data, cr.opt_object("data"));
    b.data = std::move(data);
    e.breadcrumbs.push_back(std::move(b));
  }

  ZELK_TRY(exceptions, r.values("exception"));
  for (const EventJson* x : exceptions) {
    ObjectReader xr{*x, "exception"};
    Exception ex;
    ZELK_TRY(type, xr.string("type"));
    ZELK_TRY(value, xr.opt_string("value"));
    ZELK_TRY(thread_id, xr.opt_unsigned("thread_id"));
    ex.type = std::move(type);
    ex.value = std::move(value);
    ex.thread_id = thread_id;
    if (const EventJson* m = xr.find("mechanism"); m && !m->is_null()) {
      if (!m->is_object()) return std::unexpected("`exception.mechanism` must be an object");
      ObjectReader mr{*m, "mechanism"};
      Mechanism mech;
      ZELK_TRY(mtype, mr.string("type"));
      ZELK_TRY(handled, mr.opt_bool("handled"));
      ZELK_TRY(meta, mr.opt_object("meta"));
      mech.type = std::move(mtype);
      mech.handled = handled;
      mech.meta = std::move(meta);
      ex.mechanism = std::move(mech);
    }
    ZELK_TRY(st, read_stacktrace(xr));
    ex.stacktrace = std::move(st);
    e.exceptions.push_back(std::move(ex));
  }

  ZELK_TRY(threads, r.values("threads"));
  for (const EventJson* t : threads) {
    ObjectReader tr{*t, "thread"};
    Thread th;
    ZELK_TRY(tid, tr.opt_unsigned("id"));
    ZELK_TRY(name, tr.opt_string("name"));
    ZELK_TRY(crashed, tr.opt_bool("crashed"));
    ZELK_TRY(current, tr.opt_bool("current"));
    th.id = tid;
    th.name = std::move(name);
    th.crashed = crashed.value_or(false);
    th.current = current.value_or(false);
    ZELK_TRY(st, read_stacktrace(tr));
    th.stacktrace = std::move(st);
    e.threads.push_back(std::move(th));
  }

  ZELK_TRY(contexts, r.opt_object("contexts"));
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    if (auto ok = check_context(it.key(), it.value()); !ok) return std::unexpected(ok.error());
    e.contexts.emplace_back(it.key(), it.value());
  }

  if (const EventJson* s = r.find("sdk"); s && !s->is_null()) {
    if (!s->is_object()) return std::unexpected("`event.sdk` must be an object");
    ObjectReader sr{*s, "sdk"};
    ZELK_TRY(name, sr.string("name"));
    ZELK_TRY(version, sr.string("version"));
    e.sdk = Sdk{std::move(name), std::move(version)};
  }
  return e;
}

std::string write_json_text(const EventJson& json) {
  common::json::Writer w(common::json::Style::Compact);
  write_value(w, json);
  return w.take();
}

std::string make_event_envelope(const EventId& id, std::string_view dsn, std::string_view payload,
                                Timestamp sent_at) {
  common::json::Writer header(common::json::Style::Compact);
  header.begin_object()
      .key("event_id").string(id.simple())
      .key("sent_at").string(common::format_rfc3339(sent_at))
      .key("dsn").string(dsn)
      .end_object();
  common::json::Writer item(common::json::Style::Compact);
  item.begin_object()
      .key("type").string("event")
      .key("length").uint(payload.size())
      .end_object();
  std::string out = header.take();
  out += '\n';
  out += item.take();
  out += '\n';
  out.append(payload);
  out += '\n';
  return out;
}

void random_bytes_or_abort(std::span<std::uint8_t> out) {
  if (auto filled = common::system_random().fill(out); !filled) {
    std::fprintf(stderr, "the system random source failed: %s\n", filled.error().message().c_str());
    std::abort();
  }
}

}  // namespace zelk::desktop::telemetry
