/*
 * Turns messages, events and fatal errors into crash-report envelopes and hands them to a
 * transport. Every capture ends in capture_event, which fills in missing fields, applies sampling
 * and the before_send callback, then serialises and sends. Breadcrumbs, contexts and the open flag
 * are shared between threads under the scope mutex. A process-wide pointer names the current
 * client, and the fatal hook looks it up at the moment of a crash, so a client reports crashes
 * only while it is bound.
 */
#include "telemetry/client.hpp"
#include "telemetry/demangle.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zelk/common/encoding.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::telemetry {
namespace {

// Guards the pointer below, not the client it refers to; callers work on their own shared
// reference after the mutex is released.
common::NamedMutex g_current_mutex{"crash-report client"};
std::shared_ptr<Client> g_current;

std::string hostname() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}


// Gives two hex digits per byte, so 16 bytes make a 32-digit trace id and 8 bytes a 16-digit span
// id.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random_bytes_or_abort(raw);
  return common::hex_encode(raw);
}

// Called once for each client that has default integrations, so all events of that client that
// bring no trace context of their own share one trace id.
std::vector<std::pair<std::string, EventJson>> make_default_contexts() {
  std::vector<std::pair<std::string, EventJson>> out;
  const OsInfo os = os_info();
  EventJson os_ctx = {{"type", "os"}};
  if (os.name) os_ctx["name"] = *os.name;
  if (os.release) os_ctx["version"] = *os.release;
  if (os.version) os_ctx["kernel_version"] = *os.version;
  out.emplace_back("os", std::move(os_ctx));
  out.emplace_back("runtime", EventJson{{"type", "runtime"},
                                        {"name", "glibc"},
                                        {"version", ::gnu_get_libc_version()}});
  EventJson device = {{"type", "device"}, {"arch", "x86_64"}};
  struct sysinfo info = {};
  if (::sysinfo(&info) == 0)
    device["memory_size"] = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  // sysconf returns -1 when the count is unknown; the lower bound keeps that from becoming a huge
  // unsigned number.
  device["processor_count"] = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  out.emplace_back("device", std::move(device));
  out.emplace_back("trace", EventJson{{"type", "trace"},
                                      {"trace_id", random_hex(16)},
                                      {"span_id", random_hex(8)}});
  return out;
}

std::string current_thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// Installs, once per process, the fatal hook that captures a crash through the current client.
void install_fatal_capture() {
  static std::once_flag once;
  // Later clients reuse the hook installed for the first one. It holds no client itself, so
  // binding another client needs no new installation.
  std::call_once(once, [] {
    fatal::install_handlers();
    // The earlier hook is taken out and called first from the new one, so its handling still
    // happens when no client is bound.
    fatal::Hook kept = fatal::take_hook();
    fatal::set_hook([kept](const fatal::FatalError& error) {
      if (kept) kept(error);
      if (auto client = current_client()) client->capture_fatal(error);
    });
  });
}

bool sampled_out(double rate) {
  // The two ends are settled without drawing a number, so a rate of 1 keeps every event and a rate
  // of 0 drops every event.
  if (rate >= 1.0) return false;
  if (rate <= 0.0) return true;
  std::uint64_t r = 0;
  random_bytes_or_abort({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
  // Shifting by 11 leaves 53 bits, which a double holds exactly, so the quotient lies from 0 up to
  // but not including 1. At a rate of 0.25 a draw of 0.5 is dropped and one of 0.125 is kept.
  return static_cast<double>(r >> 11) / static_cast<double>(1ULL << 53) >= rate;
}

}  // namespace

// A field stays unset when uname fails or gives an empty string, so callers can leave it out
// instead of sending blank text.
OsInfo os_info() {
  struct utsname u = {};
  OsInfo info;
  if (::uname(&u) != 0) return info;
  if (u.sysname[0]) info.name = common::to_utf8_lossy(u.sysname);
  if (u.release[0]) info.release = common::to_utf8_lossy(u.release);
  if (u.version[0]) info.version = common::to_utf8_lossy(u.version);
  return info;
}

// Walks the input backwards, so the result lists the outermost call first: addresses A, B, C, with
// A innermost, become C, B, A. An address that dladdr cannot place still gets a frame, so the
// depth of the stack is kept.
Stacktrace symbolize(const std::vector<std::uintptr_t>& innermost_first) {
  Stacktrace st;
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    Frame frame;
    frame.instruction_addr = *it;
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void*>(*it), &info) != 0) {
      if (info.dli_fname && *info.dli_fname) frame.package = common::to_utf8_lossy(info.dli_fname);
      // The name is that of the nearest exported symbol, if there is one. It is demangled first
      // and then made valid UTF-8.
      if (info.dli_sname && *info.dli_sname) frame.function = common::to_utf8_lossy(telemetry::demangle(info.dli_sname));
    }
    st.frames.push_back(std::move(frame));
  }
  return st;
}

// A DSN that does not parse gives its error before a client exists or a handler is installed. The
// new client is not made current here; that takes bind_client.
std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  auto dsn = parse_dsn(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  std::shared_ptr<Client> client(new Client(std::move(options), std::move(*dsn)));
  if (client->options_.default_integrations) install_fatal_capture();
  return client;
}

// The parameters are moved from in the initialiser list, so the body has to read options_ and dsn_
// instead.
Client::Client(ClientOptions options, Dsn dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {
  TransportOptions t;
  t.url = dsn_.envelope_url();
  t.auth_header = dsn_.auth_header(std::string(kClientName) + "/" + std::string(kClientVersion));
  t.user_agent = std::string(kClientName) + "/" + std::string(kClientVersion);
  t.ca_file = options_.ca_file;
  t.capacity = options_.queue_capacity;
  transport_ = std::make_unique<Transport>(std::move(t));
  hostname_ = hostname();
  if (options_.default_integrations) default_contexts_ = make_default_contexts();
}

// Closes with a zero timeout, so destruction grants no time for queued events. Call close or flush
// first when they matter.
Client::~Client() { transport_->close(std::chrono::milliseconds(0)); }

// Fills only what the event leaves open, so values set by the caller win over the options, and
// those over what is read from the system.
void Client::prepare(Event& event) {
  if (event.event_id.is_nil()) event.event_id = EventId::random();
  if (event.timestamp.time_since_epoch().count() == 0) event.timestamp = now_timestamp();
  if (!event.release && !options_.release.empty()) event.release = options_.release;
  if (!event.environment && !options_.environment.empty()) event.environment = options_.environment;
  if (!event.server_name) {
    if (options_.server_name)
      event.server_name = options_.server_name;
    else if (!hostname_.empty())
      event.server_name = common::to_utf8_lossy(hostname_);
  }
  if (!event.sdk) event.sdk = Sdk{std::string(kClientName), std::string(kClientVersion)};
  {
    // The lock covers only the copying of shared state. Contexts set on the client are added
    // before the default ones, and a name already present is skipped, so an "os" context from
    // set_context replaces the built-in one.
    auto guard = scope_mutex_.lock();
    event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs_.begin(), breadcrumbs_.end());
    for (const auto& [name, value] : contexts_)
      if (!event.has_context(name)) event.contexts.emplace_back(name, value);
  }
  for (const auto& [name, value] : default_contexts_)
    if (!event.has_context(name)) event.contexts.emplace_back(name, value);
  if (options_.attach_stacktrace) {
    const bool has_trace =
        std::any_of(event.exceptions.begin(), event.exceptions.end(),
                    [](const Exception& e) { return e.stacktrace.has_value(); }) ||
        std::any_of(event.threads.begin(), event.threads.end(),
                    [](const Thread& t) { return t.stacktrace.has_value(); });
    // A trace on any exception or thread is enough. Events from capture_fatal bring their own, so
    // the stack of the reporting code is not added to them.
    if (!has_trace) {
      Thread thread;
      thread.id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
      if (auto name = current_thread_name(); !name.empty()) thread.name = common::to_utf8_lossy(name);
      thread.current = true;
      // Drops the frames of prepare and capture_event themselves.
      thread.stacktrace = symbolize(fatal::current_frames(2));
      event.threads.push_back(std::move(thread));
    }
  }
}

// Returns the id of the event handed to the transport, or a default id when the client is closed
// or the event was sampled out or rejected by before_send.
EventId Client::capture_event(Event event) {
  if (!is_open()) return {};
  prepare(event);
  // Sampling comes before the callback, so before_send sees only events that would otherwise be
  // sent, already filled in by prepare.
  if (sampled_out(options_.sample_rate)) return {};
  if (options_.before_send) {
    std::optional<Event> kept = options_.before_send(std::move(event));
    if (!kept) return {};
    // The callback may change the event, so the payload, the envelope and the returned id all come
    // from what it gave back.
    event = std::move(*kept);
  }
  const std::string payload = write_json_text(to_json(event));
  transport_->send(make_event_envelope(event.event_id, dsn_.text, payload, now_timestamp()));
  return event.event_id;
}

EventId Client::capture_message(std::string_view message, Level level) {
  Event event;
  event.message = std::string(message);
  event.level = level;
  return capture_event(std::move(event));
}

// Describes the crash with the frames recorded in the error, not with the stack of this call. The
// failing thread's id goes on both the exception and the thread entry, which links the two.
// Sampling and before_send apply here as well, since the event passes through capture_event.
EventId Client::capture_fatal(const fatal::FatalError& error) {
  Event event;
  event.level = Level::Fatal;
  Exception ex;
  ex.type = error.name;
  ex.value = common::to_utf8_lossy(error.description);
  ex.thread_id = error.thread_id;
  Mechanism mechanism;
  // Marks the error as one that the program did not catch.
  mechanism.handled = false;
  if (error.kind == fatal::FatalError::Kind::Signal) {
    mechanism.type = "signalhandler";
    mechanism.meta = EventJson{{"signal", {{"number", error.signal}, {"name", error.name}}}};
  } else {
    mechanism.type = "terminate";
  }
  ex.mechanism = std::move(mechanism);
  ex.stacktrace = symbolize(error.frames);
  event.exceptions.push_back(std::move(ex));
  Thread thread;
  thread.id = error.thread_id;
  if (!error.thread_name.empty()) thread.name = common::to_utf8_lossy(error.thread_name);
  thread.crashed = true;
  thread.current = true;
  event.threads.push_back(std::move(thread));
  return capture_event(std::move(event));
}

void Client::add_breadcrumb(Breadcrumb breadcrumb) {
  if (breadcrumb.timestamp.time_since_epoch().count() == 0) breadcrumb.timestamp = now_timestamp();
  auto guard = scope_mutex_.lock();
  breadcrumbs_.push_back(std::move(breadcrumb));
  // Drops the oldest entries beyond the limit: with a maximum of 100, the 101st entry pushes out
  // the first. With a maximum of 0 the new entry is removed at once.
  if (breadcrumbs_.size() > options_.max_breadcrumbs)
    breadcrumbs_.erase(breadcrumbs_.begin(),
                       breadcrumbs_.begin() + static_cast<std::ptrdiff_t>(breadcrumbs_.size() -
                                                                          options_.max_breadcrumbs));
}

void Client::set_context(std::string name, EventJson value) {
  auto guard = scope_mutex_.lock();
  // An existing name is overwritten in place, so names stay unique and keep their first position.
  for (auto& [k, v] : contexts_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  contexts_.emplace_back(std::move(name), std::move(value));
}

bool Client::flush(std::chrono::milliseconds timeout) { return transport_->flush(timeout); }

bool Client::close() {
  {
    // New captures are turned away before the transport is closed. The lock is released first,
    // because closing may wait up to the shutdown timeout and other threads need the mutex for
    // breadcrumbs and contexts.
    auto guard = scope_mutex_.lock();
    open_ = false;
  }
  return transport_->close(options_.shutdown_timeout);
}

bool Client::is_open() const {
  auto guard = scope_mutex_.lock();
  return open_;
}

// Returns a shared reference taken under the mutex, so the client stays alive for the caller even
// if it is unbound meanwhile. The result is null when none is bound.
std::shared_ptr<Client> current_client() {
  auto guard = g_current_mutex.lock();
  return g_current;
}

void bind_client(std::shared_ptr<Client> client) {
  auto guard = g_current_mutex.lock();
  g_current = std::move(client);
}

void unbind_client(const Client* client) {
  // Declared before the guard so that it is destroyed after the mutex is released. If this was the
  // last reference, the client's destructor and its transport shutdown then run outside the lock.
  std::shared_ptr<Client> old;
  auto guard = g_current_mutex.lock();
  // Does nothing when another client has been bound since, so a late unbind cannot remove its
  // successor.
  if (g_current.get() == client) old = std::move(g_current);
}

}  // namespace zelk::desktop::telemetry
