/*
 * Switches the crash-report client on and off at run time and rewrites each report just before it
 * is sent. Telemetry::configure builds a BeforeSendContext with the scrubber, install id, system
 * summary and daemon trail, gives it to the client inside a callback and keeps a second reference,
 * so that a later data folder can swap the scrubber of a running client. For a report, before_send
 * adds tags and trail breadcrumbs, then passes the event through JSON for scrubbing and back.
 * Daemon states reach the trail through record_daemon_status even while no client runs. Methods
 * ending in _locked expect client_mutex_ to be held.
 */
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "zelk/common/files.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::telemetry {
namespace {

namespace log = common::log;

constexpr std::size_t kInstallIdReadLimit = 4096;

std::string new_install_id() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes_or_abort(bytes);
  return common::uuid_v4_text(bytes);
}

// Runs its body once per process, however often the client is restarted; a second run would wrap
// the hook in itself and flush twice. The hook that was installed before is kept and called first.
// The client is looked up at the moment of the crash, not captured here, so the hook follows a
// restart and does nothing more while no client is bound.
void install_crash_flush_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    fatal::Hook kept = fatal::take_hook();
    fatal::set_hook([kept](const fatal::FatalError& error) {
      if (kept) kept(error);
      if (auto client = current_client()) client->flush(kCrashFlushTimeout);
    });
  });
}

}  // namespace

// --- Endpoints ---

std::string trimmed_endpoint(std::string_view endpoint) {
  return std::string(common::trim_white_space(endpoint));
}

// --- Daemon trail ---

std::string_view state_text(DaemonState state) {
  switch (state) {
    case DaemonState::Starting: return "starting";
    case DaemonState::Running: return "running";
    case DaemonState::Stopped: return "stopped";
    case DaemonState::Failed: return "failed";
  }
  // Reached only for a value outside the four enumerators; each listed case has returned by then.
  return "starting";
}

std::string_view state_debug_name(DaemonState state) {
  switch (state) {
    case DaemonState::Starting: return "Starting";
    case DaemonState::Running: return "Running";
    case DaemonState::Stopped: return "Stopped";
    case DaemonState::Failed: return "Failed";
  }
  return "Starting";
}

void DaemonTrail::record(DaemonState state, const std::optional<std::string>& code,
                         Timestamp now) {
  Last entry{std::string(state_text(state)), code};
  auto guard = mutex_.lock();
  // Compares with the last recorded entry only, so Running, Running gives one breadcrumb while
  // Running, Stopped, Running gives three. The code counts too: Failed with a different code is a
  // new entry. The early return also keeps the first timestamp of an unchanged state.
  if (last_ && *last_ == entry) return;
  Breadcrumb crumb;
  crumb.timestamp = now;
  crumb.type = "default";
  crumb.category = "daemon";
  crumb.message = code ? "daemon " + entry.state + " (" + *code + ")" : "daemon " + entry.state;
  if (code) crumb.data["code"] = *code;
  crumb.level = state == DaemonState::Failed ? Level::Warning : Level::Info;
  ring_.push_back(std::move(crumb));
  while (ring_.size() > kCapacity) ring_.pop_front();
  // Moved last, because the message above still reads entry.state.
  last_ = std::move(entry);
}

DaemonTrail::Snapshot DaemonTrail::snapshot() const {
  auto guard = mutex_.lock();
  return Snapshot{std::vector<Breadcrumb>(ring_.begin(), ring_.end()), last_};
}

// Built on first use, which the language makes safe against concurrent first calls. The default
// trail pointers of Options and BeforeSendContext therefore work whatever the order of static
// initialisation.
DaemonTrail& daemon_trail() {
  static DaemonTrail trail;
  return trail;
}

// Only the state of `next` is checked: Starting with pid 42 followed by Running with pid 42 keeps
// epoch 7 if the URL and managed flag match, while pid 43 gives 8. Any `next` that is not running
// raises the epoch, even when `current` was the same. The comparison with the maximum comes before
// the addition, so the value stays at the limit once there.
std::uint64_t next_credential_epoch(std::uint64_t epoch, const StatusFacts& current,
                                    const StatusFacts& next) {
  const bool same_daemon = next.state == DaemonState::Running &&
                           current.base_url == next.base_url && current.pid == next.pid &&
                           current.managed == next.managed;
  if (same_daemon) return epoch;
  return epoch >= kMaxCredentialEpoch ? kMaxCredentialEpoch : epoch + 1;
}

std::uint64_t record_daemon_status(std::uint64_t epoch, const StatusFacts& current,
                                   const StatusFacts& next, DaemonTrail& trail) {
  // The two rules are independent: a second Stopped with the same code adds no breadcrumb but
  // still raises the epoch.
  trail.record(next.state, next.code);
  return next_credential_epoch(epoch, current, next);
}

// --- Before-send filter ---

BeforeSendContext::BeforeSendContext(std::shared_ptr<const Scrubber> scrubber,
                                     std::optional<std::filesystem::path> scrubbed_folder)
    : scrubber_(std::move(scrubber)), scrubbed_folder_(std::move(scrubbed_folder)) {}

std::shared_ptr<const Scrubber> BeforeSendContext::scrubber() const {
  auto guard = mutex_.lock();
  return scrubber_;
}

std::optional<std::filesystem::path> BeforeSendContext::scrubbed_folder() const {
  auto guard = mutex_.lock();
  return scrubbed_folder_;
}

void BeforeSendContext::replace_scrubber(std::shared_ptr<const Scrubber> scrubber,
                                         std::optional<std::filesystem::path> folder) {
  // Declared before the guard so that it is destroyed after it. If this was the last reference,
  // the old scrubber and its patterns are freed with the mutex already released.
  std::shared_ptr<const Scrubber> old;
  auto guard = mutex_.lock();
  old = std::exchange(scrubber_, std::move(scrubber));
  scrubbed_folder_ = std::move(folder);
}

std::optional<Event> before_send(const BeforeSendContext& context, Event event) {
  // One snapshot serves both the tags and the breadcrumbs, so they agree even if the daemon
  // changes state meanwhile.
  const DaemonTrail::Snapshot trail = context.trail->snapshot();

  event.set_tag("app_release", kRelease);
  event.set_tag("arch", kArch);
  if (context.os_summary) event.set_tag("os", *context.os_summary);
  if (context.install_id) event.set_tag("install_id", *context.install_id);
  if (context.internal) event.set_tag("internal", "true");
  if (trail.last) {
    event.set_tag("daemon_state", trail.last->state);
    // A report that names its own daemon status code keeps it.
    if (trail.last->code && !event.tag("daemon_status_code"))
      event.set_tag("daemon_status_code", *trail.last->code);
  }
  if (!trail.ring.empty()) {
    event.breadcrumbs.insert(event.breadcrumbs.end(), trail.ring.begin(), trail.ring.end());
    // The trail is appended behind the event's own breadcrumbs, so the two runs must be merged by
    // time. The sort is stable: at equal timestamps the event's own breadcrumb stays ahead of the
    // trail's, and each run keeps its inner order.
    std::stable_sort(event.breadcrumbs.begin(), event.breadcrumbs.end(),
                     [](const Breadcrumb& a, const Breadcrumb& b) { return a.timestamp < b.timestamp; });
  }

  event.server_name.reset();
  event.user.reset();
  event.request.reset();

  EventJson json;
  try {
    json = to_json(event);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, std::string("crash report dropped: cannot serialise (") + e.what() + ")");
    return std::nullopt;
  }
  // Scrubbing comes after all tags and breadcrumbs are in place, so they pass through it as well.
  // The shared pointer returned here lives until the end of the statement, which keeps the
  // scrubber alive if replace_scrubber swaps it during the walk.
  scrub_json(*context.scrubber(), json);

  auto scrubbed = event_from_json(json);
  if (scrubbed) return std::move(*scrubbed);
  // Scrubbing may leave a value that the event reader refuses. The second try gives up the
  // contexts to save the rest of the report; if that fails too, the report is dropped rather than
  // sent unscrubbed.
  if (json.is_object() && json.contains("contexts")) json.erase("contexts");
  auto without_contexts = event_from_json(json);
  if (without_contexts) {
    log::warn(kLogTarget, "crash report sent without contexts (" + scrubbed.error() + ")");
    return std::move(*without_contexts);
  }
  log::warn(kLogTarget, "crash report dropped: cannot re-read after scrubbing (" +
                               without_contexts.error() + ")");
  return std::nullopt;
}

std::optional<std::string> os_summary(const OsInfo& os) {
  std::string summary;
  if (os.name) summary = *os.name;
  // The separator is added only behind a non-empty name, so a release alone has no leading space.
  // Present but empty strings count as unknown and end in none.
  if (os.release) summary += (summary.empty() ? "" : " ") + *os.release;
  if (summary.empty()) return std::nullopt;
  return summary;
}

bool internal_from_env() {
  const char* value = std::getenv("ZELK_INTERNAL");
  // The null test must come first: building a string view from a null pointer is undefined.
  if (!value || !common::is_valid_utf8(value)) return false;
  return common::trim_white_space(value) == "1";
}

// --- Install id ---

bool is_acceptable_install_id(std::string_view text) {
  return common::is_uuid_shaped_text(text, common::HexCase::either);
}

std::optional<std::string> obtain_install_id(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  const std::filesystem::path file = *folder / kInstallIdFile;
  // Each failure on the read path, be it a missing file, bytes that are not UTF-8 or text of the
  // wrong shape, falls through to a new id below.
  if (auto fd = common::open_read_nofollow(AT_FDCWD, file)) {
    if (auto bytes = common::read_all(fd->get(), kInstallIdReadLimit)) {
      const std::string text(bytes->begin(), bytes->end());
      if (common::is_valid_utf8(text)) {
        const std::string_view trimmed = common::trim_white_space(text);
        if (is_acceptable_install_id(trimmed)) return std::string(trimmed);
      }
    }
  }
  std::string id = new_install_id();
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::nullopt;
  // Whatever stands in the file's place is written only when it is a regular file: a FIFO would
  // hold the open until a reader came, a link would send the id elsewhere.
  auto out = common::open_at(AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
  if (!out) return std::nullopt;
  auto st = common::stat_fd(out->get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // The result of the close counts as well, since a write error can surface only there. On failure
  // no id is returned, so reports do not carry one that the next start could not find again.
  if (!common::write_all(out->get(), id) || !out->close()) return std::nullopt;
  return id;
}

// --- Telemetry ---

Telemetry::Telemetry(std::optional<std::filesystem::path> settings_folder)
    : Telemetry(std::move(settings_folder), Options{}) {}

Telemetry::Telemetry(std::optional<std::filesystem::path> settings_folder, Options options)
    : settings_folder_(std::move(settings_folder)), options_(std::move(options)) {}

Telemetry::~Telemetry() { shutdown(); }

std::string Telemetry::desktop_endpoint() const { return trimmed_endpoint(options_.endpoints.desktop); }
std::string Telemetry::daemon_endpoint() const { return trimmed_endpoint(options_.endpoints.daemon); }

std::optional<std::filesystem::path> Telemetry::data_folder() const {
  auto guard = data_mutex_.lock();
  return data_folder_;
}

void Telemetry::configure(bool enabled, const std::optional<std::filesystem::path>& data_folder) {
  if (data_folder) {
    // This guard ends with the block, before client_mutex_ is taken; holding both here would
    // reverse the order used further down and could deadlock.
    auto guard = data_mutex_.lock();
    data_folder_ = *data_folder;
  }
  auto guard = client_mutex_.lock();
  const std::string endpoint = desktop_endpoint();
  if (!enabled) {
    // Switching off when no client runs does nothing and logs nothing.
    if (client_) stop_locked(true);
    return;
  }
  if (client_) {
    // The client started before the data folder was known (start-up) or before it changed:
    // its reports must hide the folder from now on, not only after the next restart.
    if (data_folder && context_->scrubbed_folder() != data_folder)
      context_->replace_scrubber(std::make_shared<const Scrubber>(Scrubber::create(data_folder)),
                                 data_folder);
    announce_locked(endpoint);
    return;
  }
  if (endpoint.empty()) return;

  std::optional<std::filesystem::path> folder;
  {
    auto data_guard = data_mutex_.lock();
    // Read from the stored member, not the parameter: a call without a folder still uses one given
    // earlier, even while reporting was off.
    folder = data_folder_;
  }
  auto context = std::make_shared<BeforeSendContext>(
      std::make_shared<const Scrubber>(Scrubber::create(folder)), folder);
  context->os_summary = os_summary(os_info());
  context->install_id = obtain_install_id(settings_folder_);
  context->internal = internal_from_env();
  context->trail = options_.trail;

  ClientOptions client_options;
  client_options.dsn = endpoint;
  client_options.release = std::string(kRelease);
  client_options.environment = std::string(kEnvironment);
  client_options.sample_rate = 1.0;
  client_options.attach_stacktrace = true;
  client_options.default_integrations = true;
  // The callback holds its own reference to the context, so a report still in the filter keeps it
  // alive after context_ is reset. The context does not point back to the client, so no ownership
  // cycle arises.
  client_options.before_send = [context](Event event) {
    return telemetry::before_send(*context, std::move(event));
  };
  client_options.shutdown_timeout = kShutdownTimeout;
  client_options.ca_file = options_.ca_file;
  auto client = Client::create(std::move(client_options));
  if (!client) {
    log::warn(kLogTarget, "crash reports unavailable: the desktop endpoint is not a valid DSN (" +
                                 client.error() + ")");
    return;
  }
  // Must precede the move on the next line, which leaves the local pointer empty.
  bind_client(*client);
  client_ = std::move(*client);
  context_ = std::move(context);
  install_crash_flush_hook();
  announce_pending_ = true;
  announce_locked(endpoint);
}

void Telemetry::announce_locked(const std::string& endpoint) {
  // Start-up switches the client on before the log has an output; the line is then owed until
  // a later call (the set-up step's) finds one, and it is written once per start.
  if (!announce_pending_ || !log::enabled(log::Level::Info, kLogTarget)) return;
  announce_pending_ = false;
  log::info(kLogTarget, "crash reports on -> " + url_host(endpoint).value_or("") + " (" +
                               std::string(kRelease) + ", " + std::string(kEnvironment) + ")");
}

// Needs client_mutex_ held and client_ set, as it is dereferenced without a test. The client is
// unbound and closed before the pointer is dropped. An "on" line still owed is cancelled, so it
// cannot appear for a stopped client.
void Telemetry::stop_locked(bool log_off) {
  announce_pending_ = false;
  unbind_client(client_.get());
  client_->close();
  client_.reset();
  context_.reset();
  if (log_off) log::info(kLogTarget, "crash reports off");
}

bool Telemetry::is_enabled() const {
  auto guard = client_mutex_.lock();
  return client_ != nullptr;
}

std::shared_ptr<Client> Telemetry::client() const {
  auto guard = client_mutex_.lock();
  return client_;
}

// Can be called repeatedly: the destructor calls it again after the exit path and then finds no
// client.
void Telemetry::shutdown() {
  auto guard = client_mutex_.lock();
  if (client_) stop_locked(false);
}

void configure(Telemetry& telemetry, bool enabled,
               const std::optional<std::filesystem::path>& data_folder) {
  telemetry.configure(enabled, data_folder);
}

void shutdown(Telemetry& telemetry) { telemetry.shutdown(); }

// --- Command replies ---

std::string TelemetryStatus::serialize() const {
  common::json::Writer w(common::json::Style::Compact);
  w.begin_object();
  w.key("available").boolean(available);
  w.key("enabled").boolean(enabled);
  w.key("host");
  if (host)
    w.string(*host);
  else
    w.null();
  w.key("release").string(release);
  w.key("environment").string(environment);
  w.end_object();
  return w.take();
}

TelemetryStatus status(const Telemetry& telemetry) {
  TelemetryStatus s;
  const std::string endpoint = telemetry.desktop_endpoint();
  s.available = !endpoint.empty();
  s.enabled = telemetry.is_enabled();
  if (s.available) s.host = url_host(endpoint);
  return s;
}

std::expected<std::string, std::string> capture_test_event(Telemetry& telemetry) {
  const char* flag = std::getenv("ZELK_TELEMETRY_TEST");
  if (!flag || !common::is_valid_utf8(flag))
    return std::unexpected("test events are only available in debug builds");
  if (telemetry.desktop_endpoint().empty())
    return std::unexpected("this build has no crash-report DSN (" +
                           std::string(kDesktopEndpointSetting) + ")");
  // Works on its own reference with client_mutex_ already released, so the wait of up to three
  // seconds in flush does not block configure or is_enabled, and the client object outlives a stop
  // in between.
  std::shared_ptr<Client> client = telemetry.client();
  if (!client) return std::unexpected("crash reports are off");
  const EventId id = client->capture_message(
      "telemetry_test_event: synthetic error from the Zelk desktop shell", Level::Error);
  client->flush(std::chrono::milliseconds(3'000));
  return id.hyphenated();
}

}  // namespace zelk::desktop::telemetry
