/*
 * Attaches to a daemon that is already running or launches one as a child, proves which process
 * answers at the endpoint, and stops or kills the child. One state lock guards the child record,
 * the runtime connection, the status, the generation and the epoch. It is not held across an
 * await: slow work runs on copies, and its result is stored only if the same child is still there.
 * A Running status must pass verify_trusted, so prove_child or refresh_runtime has to come first.
 * The operation lock keeps stops and the watch loop's repairs apart.
 */
#include "daemon/supervisor.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/http.hpp"
#include "daemon/paths.hpp"
#include "core/errors/unavailable_report.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;
using namespace std::chrono_literals;

constexpr std::string_view CHANGED_MESSAGE = "The connection to the background service changed. Try again.";
constexpr std::string_view UNTRUSTED_MESSAGE =
    "Zelk cannot trust the background service that is running. If someone else on this computer has Zelk open, "
    "they need to close it first. Otherwise close other Zelk windows, then try again.";
constexpr std::string_view EXITED_MESSAGE = "The background service stopped unexpectedly.";
constexpr std::string_view RUNTIME_REFUSED_MESSAGE =
    "Zelk's runtime did not pass its startup security checks; the runtime diagnostics report says which one";

// The pin repair looks for this code to refuse its work, so the text is more than a label.
DaemonStatus untrusted(std::string_view message) {
  DaemonStatus s;
  s.state = DaemonState::Failed;
  s.message = std::string(message);
  s.code = "daemon.untrusted";
  return s;
}

// Leaves the code empty, which matters to monitor_child: it overwrites a status without a code but
// keeps one that already names a cause.
DaemonStatus simple(DaemonState state) {
  DaemonStatus s;
  s.state = state;
  return s;
}

// This code is provisional. It is the one code that monitor_child replaces once the child's last
// output line has been read.
DaemonStatus exited_status() {
  DaemonStatus s = simple(DaemonState::Failed);
  s.code = "daemon.exited";
  s.message = std::string(EXITED_MESSAGE);
  return s;
}

// The cast shows a negative code as its 32-bit pattern: 1 gives 0x00000001 and -1 gives
// 0xffffffff. Either way it is ten characters and the terminator, which fits the buffer.
std::string hex_code(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
  return buf;
}

// A value that is not UTF-8 counts as unset, so a garbled ZELKD_PORT leads to the default port and
// not to an error.
std::optional<std::string> environment_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A blocking job whose exception becomes an empty answer, so that no coroutine needs a handler
// around its await.
template <class Fn>
auto guarded(Fn fn) {
  // The answer is wrapped once more, so callers have two layers to test: an empty outer optional
  // means the job threw, while an error inside it is the job's own answer.
  return [fn = std::move(fn)]() mutable -> std::optional<std::invoke_result_t<Fn&>> {
    try {
      return fn();
    } catch (...) {
      return std::nullopt;
    }
  };
}

// Both parameters live in the coroutine frame, so the supervisor stays alive until the task has
// finished, even when every other owner has let go.
asio::awaitable<void> keep_alive(std::shared_ptr<Supervisor> self, asio::awaitable<void> task) {
  co_await std::move(task);
}

class UnavailableConnector final : public RuntimeConnector {
 public:
  // Fails each time, which makes refresh_runtime find nothing and lets start go on to its probe
  // and launch.
  std::expected<std::shared_ptr<RuntimeConnection>, std::string> connect(const fs::path&) const override {
    return std::unexpected(std::string("runtime unavailable"));
  }
};

}  // namespace

std::shared_ptr<RuntimeConnector> unavailable_runtime_connector() { return std::make_shared<UnavailableConnector>(); }

// --- State, trust and connection ---------------------------------------------------------------

std::variant<Trusted, DaemonStatus> SupervisorState::verify_trusted(std::string_view endpoint, std::uint32_t pid) {
  // The caller holds the state lock. A child takes precedence: while one exists, the runtime
  // connection is not consulted, even if the child fails its checks.
  if (child) {
    auto ended = child->process.try_wait();
    // An error from the check is treated like an ended child, since neither shows that the process
    // still runs.
    if (!ended || *ended) return untrusted(UNTRUSTED_MESSAGE);
    if (endpoint != child->base_url || pid == 0 || pid != static_cast<std::uint32_t>(child->process.pid()))
      return untrusted(UNTRUSTED_MESSAGE);
    // A pid in a health answer proves nothing by itself: whoever holds the port can write any
    // number. The child must have been proven to own the one listening socket of this endpoint,
    // and its observation must not have failed since.
    if (!child->observed || !child->listener_proven || child->observed->latched()) return untrusted(UNTRUSTED_MESSAGE);
    return Trusted{true};
  }
  // Without a child, the endpoint and pid must be those of the attached instance and its cheap
  // check must hold. This runs for every connection handed out, so the full proof is left to the
  // watch loop.
  if (runtime_connection) {
    if (runtime_connection->pid() != pid || runtime_connection->base_url() != endpoint) return untrusted(CHANGED_MESSAGE);
    if (!runtime_connection->still_proven()) return untrusted(CHANGED_MESSAGE);
    return Trusted{false};
  }
  return untrusted(UNTRUSTED_MESSAGE);
}

// False for no child, for an ended one and for one whose state cannot be read. The caller holds
// the state lock.
bool SupervisorState::child_alive() {
  if (!child) return false;
  auto ended = child->process.try_wait();
  return ended && !*ended;
}

// A null connector or clock is replaced here, so the other methods use both without a test. The
// other hooks in the environment may be empty and are tested where they are called.
Supervisor::Supervisor(fs::path home, settings::HomeSource source, std::shared_ptr<RuntimeConnector> connector,
                       SupervisorEnv env)
    : home_(std::move(home)),
      home_source_(source),
      connector_(connector ? std::move(connector) : unavailable_runtime_connector()),
      env_(std::move(env)) {
  if (!env_.clock) env_.clock = &common::system_sleep_clock();
}

Supervisor::~Supervisor() = default;

// Uses a lock of its own because it is also called with the state lock held. The order is state
// lock first, home lock second; taking the state lock while holding this one could deadlock. The
// copy gives a caller one fixed folder across its awaits.
fs::path Supervisor::home() const {
  std::shared_lock lock(home_mutex_);
  return home_;
}

settings::HomeSource Supervisor::home_source() const {
  std::shared_lock lock(home_mutex_);
  return home_source_;
}

void Supervisor::set_home(fs::path home, settings::HomeSource source) {
  std::unique_lock lock(home_mutex_);
  home_ = std::move(home);
  home_source_ = source;
}

// Needs the state lock, which also serialises the token reader. The token is read last, after the
// endpoint and pid have passed, so an answering process that has not been proven leads to an error
// and no token leaves this method.
std::expected<DaemonConnection, std::string> Supervisor::connection_locked() {
  // At the limit the epoch can no longer rise, so a changed daemon would look like the old one to
  // a holder of an earlier connection.
  if (state_.epoch >= telemetry::kMaxCredentialEpoch) return std::unexpected(std::string("daemon credential epoch exhausted"));
  const DaemonStatus& status = state_.status;
  if (status.state != DaemonState::Running) return std::unexpected(std::string("daemon is not running"));
  if (!status.base_url) return std::unexpected(std::string("daemon endpoint unknown"));
  const std::string base_url = *status.base_url;
  // A missing pid becomes 0, which verify_trusted refuses for a child.
  const std::uint32_t pid = status.pid.value_or(0);
  const bool managed = status.managed;
  auto trust = state_.verify_trusted(base_url, pid);
  if (auto* failure = std::get_if<DaemonStatus>(&trust)) return std::unexpected(failure->message.value_or(""));
  const fs::path folder = home();
  auto token = token_reader_.read(folder);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(missing_token_text(folder));
  DaemonConnection connection;
  connection.base_url = base_url;
  connection.token = std::move(**token);
  connection.generation = state_.generation;
  connection.epoch = state_.epoch;
  connection.pid = pid;
  connection.managed = managed;
  return connection;
}

std::expected<DaemonConnection, std::string> Supervisor::connection() {
  auto guard = state_mutex_.lock();
  return connection_locked();
}

// Builds the connection afresh and compares every field. After a relaunch on the same port the URL
// may match, but the generation is higher, so the old connection is out of date. If none can be
// built now, the answer is also no.
bool Supervisor::connection_is_current(const DaemonConnection& connection) {
  auto guard = state_mutex_.lock();
  auto now = connection_locked();
  return now && *now == connection;
}

// Returns the last status stored; it sends no request to the daemon.
DaemonStatus Supervisor::health() {
  auto guard = state_mutex_.lock();
  return state_.status;
}

// The three values are read under one hold of the lock, so they belong to the same moment.
Supervisor::Snapshot Supervisor::snapshot() {
  auto guard = state_mutex_.lock();
  return Snapshot{state_.status, state_.epoch, state_.child.has_value()};
}

// Only builds the status and stores nothing; the caller records it. The managed flag comes from
// the trust check, not from the health answer, so the daemon cannot claim it for itself.
DaemonStatus Supervisor::set_running(std::string_view endpoint, const Health& health) {
  auto guard = state_mutex_.lock();
  auto trust = state_.verify_trusted(endpoint, health.pid);
  if (auto* failure = std::get_if<DaemonStatus>(&trust)) return *failure;
  DaemonStatus s;
  s.state = DaemonState::Running;
  s.version = health.version;
  s.base_url = std::string(endpoint);
  s.pid = health.pid;
  s.managed = std::get<Trusted>(trust).managed;
  return s;
}

void Supervisor::store_status_locked(const DaemonStatus& status) {
  // The epoch is worked out from the old and the new status together, so this must run before the
  // old one is overwritten.
  state_.epoch = telemetry::record_daemon_status(state_.epoch, state_.status.facts(), status.facts());
  state_.status = status;
}

DaemonStatus Supervisor::record_status(DaemonStatus status) {
  auto guard = state_mutex_.lock();
  // The child may have ended or the connection may have failed since the caller built this status,
  // so a Running claim is tested again under the same lock hold that stores it. If it fails, the
  // refusal is stored in its place, and the returned status can therefore differ from the one
  // passed in.
  if (status.state == DaemonState::Running) {
    auto trust = state_.verify_trusted(status.base_url.value_or(""), status.pid.value_or(0));
    if (auto* failure = std::get_if<DaemonStatus>(&trust)) status = *failure;
  }
  if (log::enabled(log::Level::Info, LOG_TARGET)) {
    std::string line = "daemon status: " + std::string(state_log_text(status.state));
    if (status.code) line += " [" + *status.code + "]";
    if (status.message) line += " (" + *status.message + ")";
    log::info(LOG_TARGET, line);
  }
  store_status_locked(status);
  return state_.status;
}

// Each caller has left the state lock by this point, so a slow listener does not hold up other
// users of the state.
void Supervisor::emit(const DaemonStatus& status) const {
  if (env_.emit) env_.emit(status);
}

DaemonStatus Supervisor::publish_status(DaemonStatus status) {
  DaemonStatus recorded = record_status(std::move(status));
  emit(recorded);
  return recorded;
}

// Needs a supervisor owned by a shared_ptr; shared_from_this throws without one, so this cannot be
// used from the constructor.
void Supervisor::spawn(asio::awaitable<void> task) {
  env_.runtime->spawn(keep_alive(shared_from_this(), std::move(task)));
}

// --- Health and trust of the answering child ----------------------------------------------------

asio::awaitable<std::optional<Health>> Supervisor::probe_health(std::string base_url) {
  // No authorization is set, because at this point nobody has shown which process holds the port.
  // A failed exchange, a status outside 200 to 299 and an unreadable body all come back as no
  // answer.
  HttpRequest request;
  request.url = base_url + std::string(HEALTH_PATH);
  auto reply = co_await http_exchange(std::move(request));
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto health = common::json::read_document<Health>(reply->body);
  if (!health) co_return std::nullopt;
  co_return *health;
}

// Works in three steps: copy what is needed under the lock, prove on a worker, then store under
// the lock if the child is still the same. With no child, or with another endpoint, it returns
// without changing anything.
asio::awaitable<void> Supervisor::prove_child(std::string endpoint) {
  struct Wanted {
    pid_t pid;
    std::uint64_t generation;
    std::uint64_t ticket;
    bridge::proc::SocketAddress address;
    std::shared_ptr<const bridge::proc::ObservedProcess> observed;
  };
  auto wanted = with_state([&](SupervisorState& s) -> std::optional<Wanted> {
    if (!s.child || s.child->base_url != endpoint) return std::nullopt;
    // The ticket numbers the proofs of this child so that a late result cannot replace a newer
    // one. If proofs 4 and 5 overlap and 5 is stored first, 4 is below proof_stored and is
    // dropped.
    return Wanted{s.child->process.pid(), s.generation, ++s.child->proofs_started, s.child->address, s.child->observed};
  });
  if (!wanted) co_return;
  struct Proof {
    std::shared_ptr<const bridge::proc::ObservedProcess> observed;
    bool owns_listener = false;
  };
  // Observing hashes the child's image and the listener proof reads the TCP tables: on a worker,
  // never under the state lock. g++ 12 destroys a non-trivial temporary of an awaited expression
  // twice: every job is a named value moved into the await.
  auto prove = guarded([pid = wanted->pid, address = wanted->address, held = wanted->observed]() -> Proof {
    // An observation made earlier is used again, so the child's image is hashed for the first
    // proof and later ones only repeat the listener check.
    auto observed = held;
    if (!observed) {
      auto fresh = bridge::proc::ObservedProcess::from_pid(pid);
      if (!fresh) return Proof{};
      observed = std::make_shared<const bridge::proc::ObservedProcess>(std::move(*fresh));
    }
    const bool owns = observed->owns_listener(address).has_value();
    return Proof{std::move(observed), owns};
  });
  auto result = co_await env_.runtime->run_blocking(std::move(prove));
  with_state([&](SupervisorState& s) {
    // The child may have been removed or relaunched while the worker ran. The pid alone would not
    // show this, since the system can give a number out again; the generation does.
    if (!s.child || s.generation != wanted->generation || s.child->process.pid() != wanted->pid) return;
    if (wanted->ticket < s.child->proof_stored) return;
    // Still unreaped, so the pid observed was our child's and nobody else's.
    if (!s.child_alive()) return;
    s.child->proof_stored = wanted->ticket;
    // A job that threw or a process that could not be observed withdraws an earlier proof, so
    // verify_trusted refuses the child until a later proof succeeds.
    if (!result || !result->observed) {
      s.child->listener_proven = false;
      return;
    }
    // The first observation stored is kept for the child's lifetime. The listener result counts
    // only when it was made with that observation, so of two overlapping first proofs the one that
    // brings a different object does not set the flag.
    if (!s.child->observed) s.child->observed = result->observed;
    s.child->listener_proven = result->owns_listener && s.child->observed == result->observed;
  });
}

asio::awaitable<DaemonStatus> Supervisor::running_from(std::string endpoint, Health health) {
  // Must come first, because set_running reads the flag that this proof stores. For an attached
  // daemon it returns at once and the runtime connection decides.
  co_await prove_child(endpoint);
  co_return set_running(endpoint, health);
}

// --- Start -------------------------------------------------------------------------------------

asio::awaitable<DaemonStatus> Supervisor::start() {
  // Tried first, so a verified instance is used and no second daemon is launched. It yields
  // nothing when a child exists, and the steps below then deal with that child.
  if (auto attached = co_await refresh_runtime()) co_return publish_status(*attached);

  const std::optional<std::uint16_t> env_port = parse_port(environment_text("ZELKD_PORT"));
  const fs::path folder = home();
  const auto pid_file = paths::live_pid_file(folder);
  const std::string host = pid_file ? pid_file->host : std::string(LAUNCH_HOST);
  // A live pid file wins over ZELKD_PORT, and that wins over the default. A child's own URL
  // replaces all three below.
  const std::uint16_t port = pid_file ? pid_file->port : env_port.value_or(DEFAULT_PORT);

  const auto child_url = with_state([](SupervisorState& s) -> std::optional<std::string> {
    if (s.child) return s.child->base_url;
    return std::nullopt;
  });
  const std::string candidate = child_url ? *child_url : base_url_for(host, port);
  DaemonStatus starting;
  starting.base_url = candidate;
  publish_status(starting);

  // An answer ends the start even when it is not from our child. With no child and no runtime
  // connection, running_from gives a daemon.untrusted status, so nothing is launched against a
  // port that someone else holds.
  if (auto answer = co_await probe_health(candidate))
    co_return publish_status(co_await running_from(candidate, *answer));
  // A child that does not answer yet gets more time; launching here would fail anyway, as launch
  // refuses while a child record exists.
  if (child_url) co_return spawn_slow_start_check(*child_url, co_await wait_for_health(*child_url));

  // The pid file's port served the probe only. With 9000 in the pid file and ZELKD_PORT at 9100,
  // the probe asks 9000 and the new daemon is launched on 9100.
  const std::uint16_t launch_port = env_port.value_or(DEFAULT_PORT);
  const std::string launch_url = base_url_for(LAUNCH_HOST, launch_port);
  auto launched = co_await launch(launch_url, launch_port);
  if (!launched) co_return launch_failed(launch_url, launched.error());
  co_return spawn_slow_start_check(launch_url, co_await wait_for_health(launch_url));
}

DaemonStatus Supervisor::launch_failed(std::string base_url, const LaunchError& error) {
  DaemonStatus s;
  // A refusal by the runtime checks keeps its own code and detail and counts as Failed. Any other
  // failure goes to the log in full, while the status carries a fixed message and the state
  // Stopped.
  if (const auto* refusal = std::get_if<RuntimeRefusal>(&error)) {
    s.state = DaemonState::Failed;
    s.message = std::string(RUNTIME_REFUSED_MESSAGE);
    s.code = refusal->code;
    s.detail = refusal->detail;
  } else {
    log::warn(LOG_TARGET, "zelkd could not be started: " + std::get<StartFailure>(error).text);
    s.state = DaemonState::Stopped;
    s.message = "The background service could not start.";
    s.code = "daemon.start_failed";
  }
  return spawn_slow_start_check(std::move(base_url), std::move(s));
}

// Verifies the runtime, builds the command, checks and sets up the data folder, and only then
// spawns. Each failure before the spawn returns with no child stored, so a later start can try
// again. On success the caller ignores the returned status and waits for health itself.
asio::awaitable<std::expected<DaemonStatus, LaunchError>> Supervisor::launch(std::string base_url, std::uint16_t port) {
  using Fail = std::unexpected<LaunchError>;
  auto resources = env_.resource_folder ? env_.resource_folder()
                                        : std::expected<fs::path, std::string>(std::unexpected(std::string("none")));
  if (!resources) co_return Fail(StartFailure{"runtime resources unavailable"});
  const fs::path resource_folder = simplify_path(*resources);
  const std::string version = env_.version;
  auto verify = guarded(
      [resource_folder, version, report = env_.report] { return signed_runtime_check(resource_folder, version, report); });
  auto checked = co_await env_.runtime->run_blocking(std::move(verify));
  // An empty outer layer means the check threw, which says nothing about the runtime; the next
  // line passes on the verdict of a check that did finish.
  if (!checked) co_return Fail(StartFailure{"runtime verification failed"});
  if (!*checked) co_return Fail(checked->error());
  auto payload = std::move(**checked);

  const fs::path folder = home();
  // The daemon takes its folder as text and the set-up run as bytes: a path that is not UTF-8
  // would have the two prepare different folders.
  if (!common::is_valid_utf8(folder.native()))
    co_return Fail(StartFailure{"the data folder " + common::to_utf8_lossy(folder.native()) +
                                " is not valid UTF-8 and cannot be handed to zelkd"});
  log::info(LOG_TARGET, "starting zelkd via sidecar (home " + folder.string() + ", app version " + env_.version + ")");

  auto again = env_.resource_folder();
  if (!again) co_return Fail(StartFailure{"resource dir: " + again.error()});
  LaunchCommand command;
  command.program = payload.daemon_path();
  // A program path that is a bare file name has no parent, and the daemon would then be told of an
  // empty resource folder.
  const fs::path runtime_root = fs::path(command.program).parent_path();
  if (runtime_root.empty()) co_return Fail(StartFailure{"runtime root unavailable"});
  command.env.emplace_back("ZELKD_SIDECAR_RESOURCES", runtime_root.string());
  // Without a hook or without a stored choice, crash reports stay off.
  const bool crash_reports = env_.crash_reports_setting ? env_.crash_reports_setting().value_or(false) : false;
  // The daemon's crash reporting is the build's alone: a build without an endpoint hands it none,
  // whatever this program's own environment holds.
  command.env_removed = crash_report_env_names();
  for (auto& entry : crash_report_env(crash_reports, env_.daemon_crash_endpoint)) command.env.push_back(std::move(entry));
  command.env.emplace_back("ZELK_APP_VERSION", env_.version);
  command.args = {"--home", folder.string(), "--port", std::to_string(port), "--host", std::string(LAUNCH_HOST), "--quiet"};
  command.pipe_output = true;

  // Both steps must succeed before the spawn, so the daemon does not start on a folder whose check
  // or set-up failed.
  if (auto checked_home = check_launch_home(payload, folder, env_.report); !checked_home) co_return Fail(checked_home.error());
  if (auto prepared = co_await run_runtime_setup(command.program, folder, payload, *env_.clock, env_.report); !prepared)
    co_return Fail(prepared.error());

  struct Spawned {
    pid_t pid;
    std::uint64_t generation;
    std::shared_ptr<LastStderrLine> last;
  };
  // The test for a child, the spawn and the storing of the record happen under one lock hold.
  // Otherwise two launches could both find no child, and the second record would replace the
  // first.
  auto spawned = with_state([&](SupervisorState& s) -> std::expected<Spawned, LaunchError> {
    if (s.child) return std::unexpected(StartFailure{"a supervised daemon still exists; restart it first"});
    auto child = ChildProcess::spawn(command);
    if (!child) return std::unexpected(StartFailure{"spawn zelkd: " + common::error_text(child.error())});
    auto last = std::make_shared<LastStderrLine>();
    // The pipes are taken before the child is moved into its record. Both pumps share one holder,
    // from which the monitor later reads the last line.
    start_pump(child->take_stdout(), false, last);
    start_pump(child->take_stderr(), true, last);
    // Raised for each new child, so that proofs, monitors and slow-start checks begun for an
    // earlier one see a different number and drop their result.
    s.generation += 1;
    const pid_t pid = child->pid();
    // The record starts without an observation, so verify_trusted refuses the new child until
    // prove_child has stored a proof. The pid was read above because the child is moved from here.
    s.child = ChildRecord{base_url, bridge::proc::SocketAddress::loopback_v4(port), std::move(*child), nullptr};
    return Spawned{pid, s.generation, last};
  });
  if (!spawned) co_return Fail(spawned.error());
  spawn(monitor_child(spawned->pid, spawned->generation, spawned->last));
  co_return simple(DaemonState::Starting);
}

asio::awaitable<DaemonStatus> Supervisor::wait_for_health(std::string base_url) {
  const auto deadline = env_.clock->now() + HEALTH_WAIT;
  while (true) {
    auto answer = co_await probe_health(base_url);
    // Read after the probe, so that an answer is matched with a child that was still running when
    // it arrived. An answer without a live child came from someone else on the port or from a
    // child that has since ended, and is reported as an exit.
    const bool alive = with_state([](SupervisorState& s) { return s.child_alive(); });
    if (answer && alive) co_return co_await running_from(base_url, *answer);
    if (answer) {
      log::warn(LOG_TARGET, "zelkd exited: before answering its health check");
      co_return exited_status();
    }
    if (!alive) {
      auto recorded = with_state([](SupervisorState& s) -> std::optional<DaemonStatus> {
        // The monitor may have noticed the end first and stored a more exact cause, for example a
        // refusal of the data folder; that status is kept in preference to the general one.
        if (s.status.state == DaemonState::Failed) return s.status;
        return std::nullopt;
      });
      if (recorded) co_return *recorded;
      log::warn(LOG_TARGET, "zelkd exited: before answering its health check");
      co_return exited_status();
    }
    // Tested after the probe, so at least one probe is made even if the time is already up.
    if (env_.clock->now() < deadline) {
      co_await env_.clock->sleep(HEALTH_POLL);
      continue;
    }
    log::warn(LOG_TARGET, "zelkd did not answer " + base_url + std::string(HEALTH_PATH) + " within " +
                              std::to_string(HEALTH_WAIT.count()) + "s; still starting");
    // Running out of time is not a failure: the state stays Starting, and the slow flag makes
    // spawn_slow_start_check keep asking in the background.
    DaemonStatus s;
    s.base_url = base_url;
    s.slow = true;
    co_return s;
  }
}

// Also the common way to publish the result of a start. Only a status that is recorded as Starting
// and slow begins the background check; any other is published and returned.
DaemonStatus Supervisor::spawn_slow_start_check(std::string base_url, DaemonStatus status) {
  DaemonStatus recorded = publish_status(std::move(status));
  if (recorded.state == DaemonState::Starting && recorded.slow) {
    const auto generation = with_state([](SupervisorState& s) { return s.generation; });
    spawn(slow_start_check(std::move(base_url), generation));
  }
  return recorded;
}

asio::awaitable<void> Supervisor::slow_start_check(std::string base_url, std::uint64_t generation) {
  // The check belongs to one child and one slow start. A relaunch changes the generation, and a
  // stop or failure changes the state, so either ends it.
  auto still_slow = [&](SupervisorState& s) {
    return s.generation == generation && s.status.state == DaemonState::Starting && s.status.slow;
  };
  while (true) {
    co_await env_.clock->sleep(SLOW_START_POLL);
    if (!with_state([&](SupervisorState& s) { return still_slow(s) && s.child_alive(); })) co_return;
    auto answer = co_await probe_health(base_url);
    if (!answer) continue;
    DaemonStatus status = co_await running_from(base_url, *answer);
    // The probe and the proof both waited, so the condition is tested again under the lock.
    // Without this, a stop made in the meantime would be overwritten by Running.
    const bool stored = with_state([&](SupervisorState& s) {
      if (!still_slow(s)) return false;
      log::info(LOG_TARGET, "daemon status after a slow start: " + std::string(state_log_text(status.state)));
      store_status_locked(status);
      return true;
    });
    if (stored) emit(status);
    co_return;
  }
}

// --- Child monitor -----------------------------------------------------------------------------

asio::awaitable<void> Supervisor::monitor_child(pid_t pid, std::uint64_t generation, std::shared_ptr<LastStderrLine> last) {
  enum class Seen { gone, unavailable, running, ended };
  std::optional<ExitStatus> ended;
  bool was_stopped = false;
  while (true) {
    std::optional<DaemonStatus> to_emit;
    const Seen seen = with_state([&](SupervisorState& s) {
      if (s.generation != generation || !s.child) return Seen::gone;
      auto waited = s.child->process.try_wait();
      // With the child's state unreadable, polling on would tell nothing, so the monitor stores
      // this status and ends.
      if (!waited) {
        log::warn(LOG_TARGET, "cannot check the zelkd child: " + common::error_text(waited.error()));
        DaemonStatus failed = simple(DaemonState::Failed);
        failed.message = "The background service could not be checked.";
        failed.code = "daemon.unavailable";
        store_status_locked(failed);
        to_emit = failed;
        return Seen::unavailable;
      }
      if (!*waited) return Seen::running;
      ended = **waited;
      // A stop publishes stopped before it acts: this end was asked for.
      was_stopped = s.status.state == DaemonState::Stopped;
      const fs::path folder = home();
      // The pid file goes only when it names this child or a process that no longer runs; one that
      // belongs to another live daemon stays.
      if (auto pf = paths::read_pid_file(folder); pf && (pf->pid == static_cast<std::uint32_t>(pid) || !paths::pid_is_running(pf->pid)))
        paths::remove_pid_file(folder);
      // A code already present names a cause and is kept. Otherwise an unasked failure becomes
      // daemon.exited and a clean exit becomes Stopped. A requested stop with a failing code needs
      // no change, since the status is Stopped already.
      if (!s.status.code) {
        if (!ended->success() && !was_stopped) {
          log::warn(LOG_TARGET, "zelkd exited: (" + ended->wording() + "); collecting final diagnostics");
          store_status_locked(exited_status());
          to_emit = exited_status();
        } else if (ended->success()) {
          store_status_locked(simple(DaemonState::Stopped));
          to_emit = simple(DaemonState::Stopped);
        }
      }
      return Seen::ended;
    });
    // Sent after the lambda has returned, and so outside the state lock.
    if (to_emit) emit(*to_emit);
    if (seen == Seen::gone || seen == Seen::unavailable) co_return;
    if (seen == Seen::ended) break;
    co_await env_.clock->sleep(MONITOR_POLL);
  }

  // The pumps get a moment to deliver the child's last words.
  co_await env_.clock->sleep(LAST_WORDS_WAIT);
  const std::optional<std::string> last_line = last ? last->get() : std::nullopt;

  // Only a non-zero exit code can lead to a crash report; an exit status that holds no code passes
  // this block by.
  if (auto code = ended->code(); code && *code != 0) {
    if (!was_stopped) {
      if (env_.report) {
        telemetry::Event event;
        event.level = telemetry::Level::Error;
        event.set_tag("component", "zelkd");
        event.set_tag("exit_code", std::to_string(*code));
        if (last_line) {
          // If the last line is a structured refusal, its parts become tags and the fingerprint
          // groups reports by operation and check, with "none" for a missing check. Any other line
          // is only added to the message.
          if (auto refusal = bridge::runtime_error::parse_unavailable_report(*last_line)) {
            event.set_tag("op", refusal->op);
            if (refusal->check) event.set_tag("check", *refusal->check);
            if (refusal->refusal_class) event.set_tag("class", *refusal->refusal_class);
            if (refusal->reason) event.set_tag("reason", *refusal->reason);
            event.fingerprint = {"native-refusal", refusal->op, refusal->check.value_or("none")};
          }
        }
        event.message = "zelkd exited with code " + std::to_string(*code) + (last_line ? ": " + *last_line : std::string());
        env_.report(std::move(event));
      }
    } else {
      log::warn(LOG_TARGET, "zelkd (pid " + std::to_string(pid) + ") ended with code " + std::to_string(*code) + " (" +
                                hex_code(*code) + ") by an external or requested termination; not reported as a crash");
    }
  }

  std::optional<DaemonStatus> final_status;
  with_state([&](SupervisorState& s) {
    // A kill or a new launch may have happened during the pause. The record is cleared only if it
    // is still this child's, so a newer daemon is not lost.
    if (s.generation != generation || !s.child || s.child->process.pid() != pid) return;
    s.child.reset();
    // Only an empty code or the provisional daemon.exited is refined here with the last line; a
    // more exact cause stays as it is.
    if (s.status.code && *s.status.code != "daemon.exited") return;
    DaemonStatus status;
    if (ended->success() || was_stopped) {
      // After a requested stop the status stays stopped, whatever the exit code said.
      status = simple(DaemonState::Stopped);
    } else {
      status = handle_home_refusal("(" + ended->wording() + ")" + (last_line ? ": " + *last_line : std::string()));
    }
    store_status_locked(status);
    log::info(LOG_TARGET, "daemon status: " + std::string(state_log_text(status.state)) + " (" +
                              (status.message ? "Some(\"" + *status.message + "\")" : std::string("None")) + ")");
    final_status = status;
  });
  if (final_status) emit(*final_status);
}

// --- Stop and hard kill ------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> parse_shutdown_reply(unsigned status, std::string_view body) {
  const std::string path(SHUTDOWN_PATH);
  if (status != 202) return std::unexpected("unexpected status " + std::to_string(status) + " from " + path);
  auto value = common::json::read_value(body);
  if (!value) return std::unexpected("unreadable " + path + " body: " + value.error().text());
  const std::string no_count = path + " body has no `stopping` count";
  if (!value->is_object()) return std::unexpected(no_count);
  auto it = value->find("stopping");
  if (it == value->end() || !it->is_number_integer() || it->is_number_float()) return std::unexpected(no_count);
  // Unsigned values are handled first; only a signed one can be negative and needs the test below.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  const auto signed_value = it->get<std::int64_t>();
  if (signed_value < 0) return std::unexpected(no_count);
  return static_cast<std::uint32_t>(signed_value);
}

asio::awaitable<StopOutcome> Supervisor::stop() {
  // The watch loop and the pin repair take the same lock. Code that already holds it must call
  // stop_supervised, because calling this method would wait for itself.
  auto guard = co_await operation_lock_.lock();
  co_return co_await stop_supervised();
}

asio::awaitable<std::expected<std::uint32_t, std::string>> Supervisor::graceful_shutdown(std::string base_url, pid_t pid,
                                                                                          std::uint64_t generation) {
  // Compares generation, URL, pid and liveness with the values copied at the start of the stop. It
  // runs once before the token is read and is then handed to the exchange as its progress check,
  // so the request is given up when the child changes.
  auto unchanged = [&]() -> std::expected<void, std::string> {
    const bool same = with_state([&](SupervisorState& s) {
      return s.generation == generation && s.child && s.child->base_url == base_url && s.child_alive() &&
             s.child->process.pid() == pid;
    });
    if (!same) return std::unexpected(std::string("supervised daemon changed during shutdown; request cancelled"));
    return {};
  };
  if (auto same = unchanged(); !same) co_return std::unexpected(same.error());
  // Read directly and not through the token reader, which may only be used under the state lock.
  auto token = read_token(home());
  if (!token) co_return std::unexpected(token.error());
  if (!*token) co_return std::unexpected(std::string("daemon token missing during shutdown"));
  common::SecretString authorization("Bearer ");
  authorization.append((*token)->view());

  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_REQUEST_LIMIT;
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + std::string(SHUTDOWN_PATH);
  // Points to the local buffer, which lives in this coroutine's frame until the exchange has been
  // awaited.
  request.authorization = &authorization;
  request.max_body = SHUTDOWN_REPLY_BOUND;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(SHUTDOWN_REQUEST_LIMIT);
  request.on_progress = unchanged;
  auto reply = co_await http_exchange(std::move(request));
  if (!reply) {
    if (reply.error().body_too_large) co_return std::unexpected(std::string("shutdown response exceeds 4096 bytes"));
    // The exchange reports a timeout as an ordinary error, so this second measurement of the same
    // limit decides which wording the caller gets.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected("no answer within " + std::to_string(SHUTDOWN_REQUEST_LIMIT.count()) + "s");
    co_return std::unexpected(reply.error().text);
  }
  co_return parse_shutdown_reply(reply->status, reply->body);
}

// The operation lock must be held. Asks the child to shut down and waits for the monitor to clear
// its record; if the request fails or the time runs out, it kills. With no child there is nothing
// to stop, and an attached daemon is left alone.
asio::awaitable<StopOutcome> Supervisor::stop_supervised() {
  struct Copied {
    std::string base_url;
    pid_t pid;
    std::uint64_t generation;
    std::uint64_t hard_kills;
  };
  // The kill counter is copied with the rest, so that the wait below can tell a kill made by
  // someone else from an exit of the child's own.
  auto copied = with_state([](SupervisorState& s) -> std::optional<Copied> {
    if (!s.child) return std::nullopt;
    return Copied{s.child->base_url, s.child->process.pid(), s.generation, s.hard_kills};
  });
  if (!copied) co_return StopNotManaged{};
  const std::string pid_text = std::to_string(copied->pid);

  bool live = false;
  // The answer must name the child's pid and the listener proof must hold before the request with
  // the token is sent. If either fails, the stop goes straight to the kill.
  if (auto answer = co_await probe_health(copied->base_url); answer && answer->pid == static_cast<std::uint32_t>(copied->pid)) {
    live = (co_await running_from(copied->base_url, *answer)).state == DaemonState::Running;
  }
  log::info(LOG_TARGET, "stopping the supervised zelkd (pid " + pid_text + ")");
  // Must come before the request: monitor_child takes a Stopped status as the sign of a requested
  // end and would otherwise report a non-zero exit code as a crash.
  publish_status(simple(DaemonState::Stopped));

  std::expected<std::uint32_t, std::string> accepted =
      std::unexpected(std::string("daemon endpoint is not the live supervised child"));
  if (live) {
    log::info(LOG_TARGET, "asking zelkd (pid " + pid_text + ") to shut down gracefully");
    accepted = co_await graceful_shutdown(copied->base_url, copied->pid, copied->generation);
  }
  if (!accepted) {
    log::warn(LOG_TARGET, "graceful shutdown request failed (" + accepted.error() + "); falling back to a hard kill");
    kill_child_now();
    co_return StopKilled{};
  }
  log::info(LOG_TARGET, "zelkd accepted the shutdown, stopping " + std::to_string(*accepted) + " profile(s)");
  const auto deadline = env_.clock->now() + GRACEFUL_EXIT_WAIT;
  while (true) {
    enum class Gone { no, shut_down, killed };
    // The child counts as gone once its record is cleared. If the counter was 0 when copied and is
    // 1 now, kill_child_now ended it; if it is still 0, the child left by itself.
    const Gone gone = with_state([&](SupervisorState& s) {
      if (s.child && s.child->process.pid() == copied->pid) return Gone::no;
      return s.hard_kills != copied->hard_kills ? Gone::killed : Gone::shut_down;
    });
    // A kill made meanwhile (a second exit request) ended the child, which was logged then.
    if (gone == Gone::killed) co_return StopKilled{};
    if (gone == Gone::shut_down) {
      log::info(LOG_TARGET, "zelkd (pid " + pid_text + ") exited after the graceful shutdown");
      co_return StopGraceful{*accepted};
    }
    // Tested after the look at the state, so an exit just before the deadline still counts as
    // graceful.
    if (env_.clock->now() >= deadline) break;
    co_await env_.clock->sleep(GRACEFUL_EXIT_POLL);
  }
  log::warn(LOG_TARGET, "zelkd (pid " + pid_text + ") still running " + std::to_string(GRACEFUL_EXIT_WAIT.count()) +
                            "s after the shutdown request; hard kill");
  kill_child_now();
  co_return StopKilled{};
}

// Does not take the operation lock, so it can end a child while a graceful stop is still waiting.
// It holds the state lock through the kill and the wait, and so blocks other users of the state
// until the process is gone.
void Supervisor::kill_child_now() {
  auto guard = state_mutex_.lock();
  if (!state_.child) return;
  auto& process = state_.child->process;
  // Copied because the reference above it is no longer valid once the record is reset, while the
  // pid is still needed for the pid file.
  const pid_t pid = process.pid();
  auto ended = process.try_wait();
  // If the child's state is unknown, neither the process nor its record is touched.
  if (!ended) {
    log::warn(LOG_TARGET, "cannot establish zelkd child state; refusing kill: " + common::error_text(ended.error()));
    return;
  }
  if (!*ended) {
    const std::string prefix = "kill zelkd (pid " + std::to_string(pid) + "): ";
    if (auto killed = process.kill(); !killed) {
      log::warn(LOG_TARGET, prefix + common::error_text(killed.error()));
      return;
    }
    // The end is awaited before the record is dropped. If the wait fails, the record stays and the
    // counter does not rise.
    if (auto waited = process.wait(); !waited) {
      log::warn(LOG_TARGET, prefix + common::error_text(waited.error()));
      return;
    }
    log::info(LOG_TARGET, "hard-killed managed zelkd (pid " + std::to_string(pid) + ")");
    // Only a kill that was carried out is counted; a child that had already ended just has its
    // record cleared.
    ++state_.hard_kills;
  }
  // The child's monitor finds no record on its next look and ends without a status of its own.
  state_.child.reset();
  // Stored but not sent to listeners; stop_supervised has published Stopped before it comes here.
  store_status_locked(simple(DaemonState::Stopped));
  const fs::path folder = home();
  if (auto pf = paths::read_pid_file(folder); pf && (pf->pid == static_cast<std::uint32_t>(pid) || !paths::pid_is_running(pf->pid)))
    paths::remove_pid_file(folder);
}

// --- Runtime refresh and the watch loop --------------------------------------------------------

asio::awaitable<std::optional<DaemonStatus>> Supervisor::refresh_runtime() {
  if (with_state([](SupervisorState& s) { return s.child.has_value(); })) co_return std::nullopt;
  const fs::path folder = home();
  auto connect = guarded([connector = connector_, folder] { return connector->connect(folder); });
  auto opened = co_await env_.runtime->run_blocking(std::move(connect));
  // Three layers can be empty: the job threw, the connector gave an error, or it gave a null
  // pointer. In each case the old connection is dropped, so that nothing is accepted on the
  // strength of it any more.
  if (!opened || !*opened || !**opened) {
    with_state([](SupervisorState& s) { s.runtime_connection.reset(); });
    co_return std::nullopt;
  }
  const std::shared_ptr<RuntimeConnection> connection = **opened;
  DaemonStatus status;
  status.state = DaemonState::Running;
  status.version = connection->version();
  status.base_url = connection->base_url();
  status.pid = connection->pid();
  with_state([&](SupervisorState& s) {
    // A different install or generation raises the epoch, so connections handed out earlier stop
    // being current. Opening the same instance again leaves the epoch alone.
    if (!s.runtime_connection || s.runtime_connection->instance_identity() != connection->instance_identity())
      s.epoch = std::min(s.epoch + 1, telemetry::kMaxCredentialEpoch);
    s.runtime_connection = connection;
  });
  co_return status;
}

// Runs without end. Every period it proves a running child again, or checks the attached daemon
// and tries to attach anew when there is none. It does not launch a daemon; only start does.
asio::awaitable<void> Supervisor::watch(std::function<asio::awaitable<void>(DaemonStatus)> after_start) {
  // A worker that fails says nothing good about the daemon; the callers read that differently.
  auto instance_check = [this](std::shared_ptr<RuntimeConnection> connection) {
    // The result has two layers: true or false is the verdict of the check, and an empty one means
    // that the check itself could not be run.
    auto job = guarded([connection] { return connection->instance_check().has_value(); });
    return env_.runtime->run_blocking(std::move(job));
  };
  while (true) {
    co_await env_.clock->sleep(WATCH_PERIOD);
    enum class Need { no, yes, check };
    std::shared_ptr<RuntimeConnection> attached;
    std::optional<std::string> child_endpoint;
    const Need need = with_state([&](SupervisorState& s) {
      if (s.child) {
        if (s.status.state == DaemonState::Running && s.status.managed) child_endpoint = s.child->base_url;
        return Need::no;
      }
      switch (s.status.state) {
        case DaemonState::Stopped:
        case DaemonState::Failed: return Need::yes;
        // A start in progress looks after this state itself, so the loop keeps out of it.
        case DaemonState::Starting: return Need::no;
        case DaemonState::Running: break;
      }
      if (s.status.managed || !s.runtime_connection) return Need::no;
      attached = s.runtime_connection;
      return Need::check;
    });
    // The running child is proven again on every turn, so that one that gave up its listener
    // stops being trusted within a period, while the requests' own checks stay cheap.
    if (child_endpoint) co_await prove_child(*child_endpoint);
    if (need == Need::no) continue;
    if (need == Need::check) {
      const std::optional<bool> passed = co_await instance_check(attached);
      // A check that could not run is no proof of loss, so only a plain false starts the repair.
      // The check inside the repair is stricter and continues only on a plain true.
      if (!passed || *passed) continue;
    }
    // Only one repair runs at a time; the flag is cleared when it succeeds.
    if (watch_guard_.exchange(true)) continue;

    std::uint32_t attempt = 0;
    while (true) {
      // Taken anew for each attempt and released before the pause, so that a stop can get in
      // between two attempts.
      auto permit = co_await operation_lock_.lock();
      std::optional<bool> succeeded;
      std::optional<DaemonStatus> produced;
      DaemonState before = DaemonState::Starting;
      std::shared_ptr<RuntimeConnection> current;
      std::optional<std::string> current_url;
      // The state is read again because it may have changed while this attempt waited for the lock
      // or paused.
      const bool has_child = with_state([&](SupervisorState& s) {
        if (s.child) return true;
        before = s.status.state;
        if (s.status.state == DaemonState::Running && s.runtime_connection) {
          current = s.runtime_connection;
          current_url = s.status.base_url;
        }
        return false;
      });
      if (has_child) {
        // A child has appeared in the meantime and the repair is over. No status was produced
        // here, so after_start is not called for it.
        succeeded = true;
      } else if (current) {
        if (co_await instance_check(current) == std::optional<bool>(true)) {
          succeeded = true;
          produced = health();
        } else {
          // The attached daemon failed its check, so the status leaves Running before the new
          // attempt; callers then get an error and no connection to the old instance.
          DaemonStatus starting;
          starting.base_url = current_url;
          emit(record_status(starting));
        }
      }
      if (!succeeded) {
        if (auto found = co_await refresh_runtime()) {
          // Taken before the new status is stored, so that a refusal repeated with the same state
          // and code is not sent to listeners on every attempt.
          const DaemonStatus previous = health();
          const DaemonStatus recorded = record_status(*found);
          if (recorded.state == DaemonState::Running) {
            log::info(LOG_TARGET, "reattached to the background service");
            emit(recorded);
            succeeded = true;
            produced = recorded;
          } else {
            if (!(recorded.state == previous.state && recorded.code == previous.code)) emit(recorded);
            succeeded = false;
          }
        } else {
          // The state seen at the beginning of this attempt decides: the first failure after
          // Running publishes Stopped, and later ones find it Stopped or Failed and stay silent.
          if (before != DaemonState::Stopped && before != DaemonState::Failed) emit(record_status(simple(DaemonState::Stopped)));
          succeeded = false;
        }
      }
      // Released before after_start, so that callback can run operations that need the lock.
      permit.unlock();
      if (*succeeded) {
        watch_guard_.store(false);
        if (produced && after_start) co_await after_start(*produced);
        break;
      }
      // The pause doubles from one second and ends at thirty: 1, 2, 4, 8, 16, 30, 30. The shift is
      // held to 16 because a shift by 64 or more would be undefined for this type.
      const auto seconds = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 16), 30);
      co_await env_.clock->sleep(std::chrono::seconds(seconds));
      // Stops at the largest value; wrapping to 0 would begin the short pauses again.
      if (attempt < UINT32_MAX) ++attempt;
    }
  }
}

}  // namespace zelk::desktop::daemon
