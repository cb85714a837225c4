// The crash-report client of this program, speaking the Sentry protocol: options, capture of
// messages, events and fatal errors, the breadcrumbs and contexts it adds to every event, the
// before-send callback, and the one current client of the process. It owns the event pipeline up
// to the transport; it must not decide what this program tags or strips (the before-send callback
// does) and it never writes to the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/dsn.hpp"
#include "telemetry/event.hpp"
#include "telemetry/fatal.hpp"
#include "telemetry/transport.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::telemetry {

using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;        // 1: every event is sent
  bool attach_stacktrace = true;   // an event without a stack trace gets the capturing thread's
  // Operating-system, runtime, device and trace contexts, and capture of fatal errors.
  bool default_integrations = true;
  BeforeSend before_send;
  std::chrono::milliseconds shutdown_timeout{2'000};
  std::optional<std::string> server_name;  // none: the host name
  std::optional<std::filesystem::path> ca_file;
  std::size_t queue_capacity = 30;
  std::size_t max_breadcrumbs = 100;
};

// The operating system's name, release and version as uname reports them.
struct OsInfo {
  std::optional<std::string> name;
  std::optional<std::string> release;
  std::optional<std::string> version;
};
OsInfo os_info();

class Client {
 public:
  // Fails only when the DSN does not parse.
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each gives the id of the event handed to the transport, or the nil id when the event was
  // sampled out, dropped by the callback or the client is closed.
  EventId capture_event(Event event);
  EventId capture_message(std::string_view message, Level level);
  EventId capture_fatal(const fatal::FatalError& error);

  // Added to every later event (the oldest dropped past `max_breadcrumbs`).
  void add_breadcrumb(Breadcrumb breadcrumb);
  // A context added to every later event that has none of that name.
  void set_context(std::string name, EventJson value);

  bool flush(std::chrono::milliseconds timeout);
  // Waits at most the shutdown time-out for queued reports, then stops; later captures are nil.
  bool close();
  [[nodiscard]] bool is_open() const;

  [[nodiscard]] const ClientOptions& options() const { return options_; }
  [[nodiscard]] const Dsn& dsn() const { return dsn_; }
  [[nodiscard]] TransportStats transport_stats() const { return transport_->stats(); }

 private:
  Client(ClientOptions options, Dsn dsn);
  void prepare(Event& event);

  ClientOptions options_;
  Dsn dsn_;
  std::unique_ptr<Transport> transport_;
  std::string hostname_;
  std::vector<std::pair<std::string, EventJson>> default_contexts_;
  mutable common::NamedMutex scope_mutex_{"crash-report scope"};  // the fields below
  bool open_ = true;
  std::vector<Breadcrumb> breadcrumbs_;
  std::vector<std::pair<std::string, EventJson>> contexts_;
};

// The process's current client (none while crash reporting is off).
std::shared_ptr<Client> current_client();
void bind_client(std::shared_ptr<Client> client);
// Unbinds `client` when it is still the current one.
void unbind_client(const Client* client);

// The frames as protocol frames, oldest first, with the object file and symbol where known.
Stacktrace symbolize(const std::vector<std::uintptr_t>& innermost_first);

inline constexpr std::string_view kClientName = "zelk-crash-client";
inline constexpr std::string_view kClientVersion = "0.3.21";

}  // namespace zelk::desktop::telemetry
