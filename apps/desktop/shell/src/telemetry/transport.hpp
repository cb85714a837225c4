// Delivery of crash-report envelopes: a bounded queue drained by one worker thread that POSTs each
// envelope through the program's one HTTPS exchange (`net/https.hpp`: system trust store, no
// redirects, loopback never through a proxy). It owns the queue, the worker and the time bounds of flushing and closing; it must not
// look inside envelopes or decide what is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelk::desktop::telemetry {

struct TransportOptions {
  std::string url;          // the envelope endpoint
  std::string auth_header;  // the X-Sentry-Auth value
  std::string user_agent;
  // A CA bundle to trust instead of the system store (a test host's own certificate).
  std::optional<std::filesystem::path> ca_file;
  std::size_t capacity = 30;  // envelopes waiting; more are dropped
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

struct TransportStats {
  std::uint64_t delivered = 0;  // the host answered 2xx
  std::uint64_t refused = 0;    // the host answered something else
  std::uint64_t failed = 0;     // no answer (connection, TLS, time-out, abort)
  std::uint64_t dropped = 0;    // turned away because the queue was full or closed
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();  // closes without waiting
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues one envelope; false when the queue is full or the transport closed.
  bool send(std::string envelope);
  // Waits until every queued envelope has been tried, at most `timeout`; true when drained.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout`, then stops the worker, cutting off a request still running and
  // dropping what is left. Returns within about `timeout`; true when everything was delivered.
  bool close(std::chrono::milliseconds timeout);

  [[nodiscard]] TransportStats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelk::desktop::telemetry
