// Crash reporting of the desktop program. This module owns the shared state `Telemetry` (the
// settings folder, the running crash-report client under the "telemetry state" mutex, the last
// data folder under a second "telemetry state" mutex), switching the client on and off, the
// install id file, the before-send filter that tags, strips and scrubs every report, the
// process-wide daemon trail with the credential epoch rule, and the crash flush hook. It must not
// read or write the settings file, and it never takes the supervisor's locks: the supervisor calls
// `record_daemon_status` with its own state lock held, and "daemon trail" is a leaf lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/client.hpp"
#include "telemetry/dsn.hpp"
#include "telemetry/event.hpp"
#include "telemetry/scrubber.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::telemetry {

inline constexpr std::string_view kRelease = "zelk-desktop@0.3.21";
inline constexpr std::string_view kEnvironment = "production";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kInstallIdFile = "crash-report-install-id";
inline constexpr std::string_view kLogTarget = "zelk_desktop_lib::telemetry";
// The names of the build-time settings that supply the endpoints (CMake cache variables).
inline constexpr std::string_view kDesktopEndpointSetting = "ZELK_CRASH_REPORT_DSN_DESKTOP";
inline constexpr std::string_view kDaemonEndpointSetting = "ZELK_CRASH_REPORT_DSN_DAEMON";
inline constexpr std::chrono::milliseconds kShutdownTimeout{2'000};
inline constexpr std::chrono::milliseconds kCrashFlushTimeout{2'000};

// The crash-report endpoints as the build gives them; trimmed at each use, empty means none.
struct Endpoints {
  std::string desktop;
  std::string daemon;
};
const Endpoints& build_endpoints();
// The endpoint with white space trimmed at both ends.
std::string trimmed_endpoint(std::string_view endpoint);

// --- Daemon trail and credential epoch ---

enum class DaemonState { Starting, Running, Stopped, Failed };
std::string_view state_text(DaemonState state);        // "starting" …
std::string_view state_debug_name(DaemonState state);  // "Starting" …

// A short history of daemon states, kept whether crash reporting is on or off.
class DaemonTrail {
 public:
  static constexpr std::size_t kCapacity = 10;
  struct Last {
    std::string state;
    std::optional<std::string> code;
    bool operator==(const Last&) const = default;
  };
  struct Snapshot {
    std::vector<Breadcrumb> ring;  // oldest first
    std::optional<Last> last;
  };

  // Appends a daemon breadcrumb unless state and code equal the last one's.
  void record(DaemonState state, const std::optional<std::string>& code,
              Timestamp now = now_timestamp());
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable common::NamedMutex mutex_{"daemon trail"};  // a leaf lock
  std::deque<Breadcrumb> ring_;
  std::optional<Last> last_;
};

// The one trail of the process.
DaemonTrail& daemon_trail();

// What the trail and the epoch rule read of a daemon status.
struct StatusFacts {
  DaemonState state = DaemonState::Starting;
  std::optional<std::string> code;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> pid;
  bool managed = false;
};

inline constexpr std::uint64_t kMaxCredentialEpoch = 9'007'199'254'740'991;  // 2^53 - 1

// Unchanged when `next` is running with the same base URL, process id and managed flag as
// `current`; otherwise one more, never past 2^53 - 1.
std::uint64_t next_credential_epoch(std::uint64_t epoch, const StatusFacts& current,
                                    const StatusFacts& next);

// For the supervisor, with its "supervisor state" held: records `next` in the trail and gives the
// credential epoch that goes with it. The caller then replaces its current status with `next`.
std::uint64_t record_daemon_status(std::uint64_t epoch, const StatusFacts& current,
                                   const StatusFacts& next, DaemonTrail& trail = daemon_trail());

// --- Before-send filter ---

// Built at each client start; owned by the client's callback until the client is closed.
class BeforeSendContext {
 public:
  std::optional<std::string> os_summary;
  std::optional<std::string> install_id;
  bool internal = false;
  DaemonTrail* trail = &daemon_trail();

  BeforeSendContext(std::shared_ptr<const Scrubber> scrubber,
                    std::optional<std::filesystem::path> scrubbed_folder);
  [[nodiscard]] std::shared_ptr<const Scrubber> scrubber() const;
  [[nodiscard]] std::optional<std::filesystem::path> scrubbed_folder() const;
  // A data folder learned while the client runs takes effect for the next report.
  void replace_scrubber(std::shared_ptr<const Scrubber> scrubber,
                        std::optional<std::filesystem::path> folder);

 private:
  // A leaf lock, held only to copy or swap the scrubber.
  mutable common::NamedMutex mutex_{"telemetry scrubber"};
  std::shared_ptr<const Scrubber> scrubber_;
  std::optional<std::filesystem::path> scrubbed_folder_;
};

// Tags the event, attaches the daemon trail, strips the server name, user and request, scrubs
// the JSON form and reads it back (without contexts when only that works). None: dropped.
std::optional<Event> before_send(const BeforeSendContext& context, Event event);

// "Linux 6.1.0-18-amd64"; that one alone when only one is known; none when neither is.
std::optional<std::string> os_summary(const OsInfo& os);
// `ZELK_INTERNAL` is set, UTF-8, and "1" once trimmed.
bool internal_from_env();

// --- Install id ---

// 36 characters, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool is_acceptable_install_id(std::string_view text);
// The id from `crash-report-install-id` in the folder (trimmed, case kept, file left alone), or a
// new lowercase version-4 id written there without a line end. None when the folder is unknown or
// the new id cannot be written.
std::optional<std::string> obtain_install_id(const std::optional<std::filesystem::path>& folder);

// --- The shared state ---

class Telemetry {
 public:
  struct Options {
    Endpoints endpoints = build_endpoints();
    // A CA bundle for a test crash-report host; none in the program.
    std::optional<std::filesystem::path> ca_file;
    DaemonTrail* trail = &daemon_trail();
  };

  explicit Telemetry(std::optional<std::filesystem::path> settings_folder);
  Telemetry(std::optional<std::filesystem::path> settings_folder, Options options);
  ~Telemetry();  // closes a running client (at most the shutdown time-out)
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Starts or stops the crash-report client. A data folder is stored whether on or off; while a
  // client runs, a new data folder replaces the scrubber of its reports.
  void configure(bool enabled, const std::optional<std::filesystem::path>& data_folder);
  [[nodiscard]] bool is_enabled() const;
  // The running client (for the supervisor's own reports and the commands), or none.
  [[nodiscard]] std::shared_ptr<Client> client() const;
  // For the exit path: closes a running client, waiting at most the shutdown time-out for queued
  // reports. Crash reporting stays off afterwards unless configured on again.
  void shutdown();

  [[nodiscard]] const std::optional<std::filesystem::path>& settings_folder() const {
    return settings_folder_;
  }
  [[nodiscard]] std::string desktop_endpoint() const;
  [[nodiscard]] std::string daemon_endpoint() const;
  [[nodiscard]] std::optional<std::filesystem::path> data_folder() const;

 private:
  void stop_locked(bool log_off);
  // Logs "crash reports on -> …" when it is owed and the log has an output.
  void announce_locked(const std::string& endpoint);

  const std::optional<std::filesystem::path> settings_folder_;
  const Options options_;
  // The client and its context; taken before data_mutex_, never after it.
  mutable common::NamedMutex client_mutex_{"telemetry state"};
  std::shared_ptr<Client> client_;
  std::shared_ptr<BeforeSendContext> context_;
  bool announce_pending_ = false;  // the running client's "on" line is not written yet
  mutable common::NamedMutex data_mutex_{"telemetry state"};  // the data folder
  std::optional<std::filesystem::path> data_folder_;
};

// Plain entry points for start-up and exit.
void configure(Telemetry& telemetry, bool enabled,
               const std::optional<std::filesystem::path>& data_folder);
void shutdown(Telemetry& telemetry);

// --- What the crash-reporting commands reply ---

struct TelemetryStatus {
  bool available = false;
  bool enabled = false;
  std::optional<std::string> host;
  std::string release{kRelease};
  std::string environment{kEnvironment};

  // {"available","enabled","host","release","environment"} in that order; host null when none.
  [[nodiscard]] std::string serialize() const;
};
TelemetryStatus status(const Telemetry& telemetry);

// The body of the test-event command: the id of the captured event (8-4-4-4-12), or the text the
// command rejects with.
std::expected<std::string, std::string> capture_test_event(Telemetry& telemetry);

}  // namespace zelk::desktop::telemetry
