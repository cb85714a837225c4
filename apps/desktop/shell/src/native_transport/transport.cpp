/*
 * Pairs the desktop app with the running daemon and carries session material between them,
 * alongside clock, browser, host name and cloud calls. A pairing runs in a fixed order: preflight
 * gets the release metadata, bind_daemon records which process, home folder and epoch are meant,
 * and connect_peer verifies the peer and checks it again under the supervisor's state. ensure_peer
 * stores the result in a slot that adopt_install_id later uses, whereas native_handover makes a
 * fresh pairing for each call. Blocking steps of these flows go through the runtime's
 * run_blocking. Locks nest in one order: slot mutex, supervisor state, then peer mutex.
 */
#include "native_transport/transport.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/build_settings.hpp"
#include "core/desktop_release/signed_release.hpp"
#include "daemon/http.hpp"
#include "net/https.hpp"
#include "settings/data_folder.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::native_transport {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
namespace client = bridge::client;
namespace json = common::json;
using bridge::proc::Deadline;

// debug_name uses the enum's numeric value as the index here, so the order must follow
// NativeErrorCode exactly. A code added to the enum needs its name at the same position, or the
// lookup reads the wrong entry or runs past the end.
constexpr std::array<std::string_view, 21> kCodeNames{
    "InvalidRequest", "InvalidProof",        "Unauthorized", "NotFound",    "Denied",
    "Cancelled",      "Expired",             "Used",         "Committed",   "Busy",
    "AccountChanged", "IdempotencyConflict", "SlowDown",     "RateLimited", "Unavailable",
    "Unsupported",    "DeviceKeyConflict",   "DeviceKxConflict", "DeviceLimit", "WorkspaceSuspended",
    "WorkspaceLapsed"};

std::unexpected<NativeErrorCode> unavailable() { return std::unexpected(NativeErrorCode::unavailable); }

void wipe(std::vector<std::uint8_t>& bytes) {
  // Zeroing has to come before clear(), which sets the size to 0 and would leave nothing for the
  // zeroing to cover.
  common::secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) {
  common::secure_zero(text.data(), text.size());
  text.clear();
}

// The custom deleter zeroes the bytes when the last shared owner goes, so early returns and
// exceptions need no wipe of their own.
std::shared_ptr<std::vector<std::uint8_t>> wiped_bytes(std::vector<std::uint8_t> bytes) {
  return {new std::vector<std::uint8_t>(std::move(bytes)), [](std::vector<std::uint8_t>* v) {
            wipe(*v);
            delete v;
          }};
}

// One release file: Offline when the host cannot be reached or the body not read, Unusable for a
// wrong status or a body over its limit.
std::expected<std::vector<std::uint8_t>, PrepareFailure> fetch(const net::ClientOptions& options,
                                                                const std::string& url, std::size_t limit) {
  net::Request request;
  request.url = url;
  auto reply = net::perform(options, request, net::BodyMode::keep, limit);
  if (!reply) return std::unexpected(PrepareFailure::Offline);
  // The status is judged before the state of the body, so a 404 whose body also broke off counts
  // as Unusable, not Offline.
  if (reply->status != 200) return std::unexpected(PrepareFailure::Unusable);
  if (reply->body_over_cap) return std::unexpected(PrepareFailure::Unusable);
  if (reply->body_failed) return std::unexpected(PrepareFailure::Offline);
  return std::vector<std::uint8_t>(reply->body.data(), reply->body.data() + reply->body.size());
}

// One request of the daemon API with the supervisor's connection; the status and body, or the
// client's error text. The connection must still be the supervisor's when the reply is in.
asio::awaitable<std::expected<daemon::HttpReply, std::string>> daemon_request(daemon::Supervisor& supervisor,
                                                                               const daemon::DaemonConnection& c,
                                                                               std::string_view method,
                                                                               std::string_view path) {
  // The request holds only a pointer to this header. It lives in the coroutine frame, so it stays
  // valid until the awaited exchange has ended.
  common::SecretString authorization("Bearer ");
  authorization.append(c.token.view());
  daemon::HttpRequest request;
  request.method = method;
  request.url = c.base_url + std::string(path);
  request.authorization = &authorization;
  auto reply = co_await daemon::http_exchange(std::move(request));
  // Tested before the reply is looked at, so a changed connection wins over both a good answer and
  // a transport error. A reply from a daemon that has since been replaced is never returned.
  if (!supervisor.connection_is_current(c)) {
    co_return std::unexpected(std::string("daemon connection changed; retry after the daemon reconnects"));
  }
  if (!reply) {
    const auto& text = reply.error().text;
    // The order matters for texts that match both searches: "connect timed out" is reported as a
    // timeout because that test comes first.
    if (text.find("timed out") != std::string::npos) co_return std::unexpected(std::string("daemon request timed out"));
    if (text.find("connect") != std::string::npos) co_return std::unexpected(std::string("cannot connect to the daemon"));
    co_return std::unexpected("daemon request failed: " + text);
  }
  co_return std::move(*reply);
}

// The fields taken from the licence answer. Only the state is required; an empty optional means
// the field was missing or had the wrong type.
struct SessionStatus {
  std::string state;
  std::optional<std::string> device_id;
  std::optional<std::string> sign_pub;
  bool registered_kx_marker = false;
  std::optional<std::uint64_t> logout_seq;
};

std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  auto found = object.find(key);
  // A value of another type is treated like a missing one, so a number under "device_id" gives
  // nullopt rather than an exception from get.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// GET /v1/licence as the daemon answers it: a 200 whose body is an object with a string `state`.
std::optional<SessionStatus> read_session_status(const daemon::HttpReply& reply) {
  if (reply.status != 200) return std::nullopt;
  auto value = json::read_value(reply.body);
  if (!value || !value->is_object()) return std::nullopt;
  auto state = optional_text(*value, "state");
  if (!state) return std::nullopt;
  SessionStatus out;
  out.state = std::move(*state);
  out.device_id = optional_text(*value, "device_id");
  out.sign_pub = optional_text(*value, "sign_pub");
  if (auto caps = value->find("capabilities"); caps != value->end() && caps->is_array()) {
    // Entries that are not strings or are unknown are passed over, so a daemon may list further
    // capabilities without making the whole answer unreadable.
    for (const auto& cap : *caps) {
      if (cap.is_string() && cap.get_ref<const std::string&>() == "registered_kx_marker") out.registered_kx_marker = true;
    }
  }
  // Only an unsigned integer is taken: 7 is stored as 7, while -1, 1.5 or "7" leaves the field
  // empty and the rest of the status usable.
  if (auto seq = value->find("logout_seq"); seq != value->end() && seq->is_number_unsigned()) {
    out.logout_seq = seq->get<std::uint64_t>();
  }
  return out;
}

// No connection, a failed request and an unreadable answer all end as nullopt, so callers learn
// only that the state is unknown, not why.
asio::awaitable<std::optional<SessionStatus>> session_status(daemon::Supervisor& supervisor) {
  auto connection = supervisor.connection();
  if (!connection) co_return std::nullopt;
  auto reply = co_await daemon_request(supervisor, *connection, "GET", LICENCE_PATH);
  if (!reply) co_return std::nullopt;
  co_return read_session_status(*reply);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is returned as it stands, with any trailing newline. An empty file is valid UTF-8 and
  // gives an empty string, not nullopt.
  if (in.bad() || !common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view debug_name(PrepareFailure failure) noexcept {
  switch (failure) {
    case PrepareFailure::Offline:
      return "Offline";
    case PrepareFailure::Unusable:
      return "Unusable";
    case PrepareFailure::Service:
      return "Service";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "Service";
}

std::string debug_name(NativeErrorCode code) { return std::string(kCodeNames[static_cast<std::size_t>(code)]); }

std::string default_release_origin() {
  if (config::build::test_hooks) {
    // An unset or empty variable falls through to the built-in address. A set one is returned as
    // it is, without the suffix handling below.
    if (const char* host = std::getenv("ZELK_TEST_RELEASE_HOST"); host && *host) return host;
  }
  std::string base(bridge::desktop_release::release_download_base());
  constexpr std::string_view suffix = "/zelk-releases";
  // preflight appends RELEASE_PATH to this origin, so the last path part is cut here. A base of
  // "X/zelk-releases" becomes "X"; one without that exact ending, such as "X/zelk-releases/",
  // stays whole.
  if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  return base;
}

bool browsable_address(std::string_view url) {
  if (!(url.starts_with("https://") || url.starts_with("http://"))) return false;
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and would be rejected by the comparison with 0x20. As written, only spaces, control characters
  // and DEL are refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto parts = net::parse_url(url);
  return parts && !parts->host.empty();
}

std::optional<cloud::NativeTargetDevice> decode_daemon_device(const json::Value& device) {
  // The value is turned back into text so that the same typed document reader does the checking;
  // whatever that reader refuses becomes nullopt.
  auto read = json::read_document<cloud::NativeTargetDevice>(json::dump_compact(device));
  if (!read) return std::nullopt;
  return std::move(*read);
}

NativeErrorCode map_daemon_code(const std::optional<std::string>& code) {
  if (!code) return NativeErrorCode::unavailable;
  // A missing code and one this program does not know both become unavailable, so a new daemon
  // code cannot reach callers as an undefined enum value.
  return cloud::parse_native_error_code(*code).value_or(NativeErrorCode::unavailable);
}

// --- the supervisor's daemon ---------------------------------------------------------------------

std::expected<DaemonBinding, std::string> daemon_client(daemon::Supervisor& supervisor) {
  // Status, child and epoch are read under one hold of the supervisor state, so the binding
  // describes a single moment. Later checks compare the epoch to notice that the daemon has been
  // replaced since.
  return supervisor.with_state_held([&](daemon::SupervisorState& s) -> std::expected<DaemonBinding, std::string> {
    if (s.status.state != daemon::DaemonState::Running) return std::unexpected(std::string("native daemon unavailable"));
    DaemonBinding binding;
    if (s.child) {
      auto ended = s.child->process.try_wait();
      // Two cases are refused: try_wait itself failed, or it reported that the child has ended.
      // Only a successful call with no exit result means the child still runs.
      if (!ended || *ended) return std::unexpected(std::string("native child changed"));
      // The published address must be that of this child, otherwise the status and the process in
      // the binding could belong to different daemons.
      if (!s.status.base_url || *s.status.base_url != s.child->base_url) {
        return std::unexpected(std::string("native child changed"));
      }
      // Observed after try_wait found the child running: a child that has not been reaped keeps
      // its pid, so the number cannot yet have passed to another process.
      auto observed = bridge::proc::ObservedProcess::from_pid(s.child->process.pid(), Deadline::standard());
      if (!observed) return std::unexpected(std::string("native child unavailable"));
      binding.daemon = std::make_shared<const bridge::proc::ObservedProcess>(std::move(*observed));
    } else {
      // Without a child of its own, the supervisor is using a daemon it did not start, and the
      // process identity comes from the runtime connection instead.
      if (!s.runtime_connection) return std::unexpected(std::string("native daemon unavailable"));
      auto observed = s.runtime_connection->observed_process();
      if (!observed) return std::unexpected(std::string("native daemon changed"));
      binding.daemon = std::move(*observed);
    }
    binding.home = supervisor.home();
    binding.epoch = s.epoch;
    return binding;
  });
}

// Runs fn only while the bound daemon is still the supervisor's current one, and holds the
// supervisor state during the call so that this cannot change midway. The error text does not say
// why fn refused; callers that need the reason store it in a captured variable, as connect_peer
// and adopt_install_id do.
std::expected<void, std::string> with_supervisor_for_peer(daemon::Supervisor& supervisor,
                                                          const DaemonBinding& binding,
                                                          const std::function<bool()>& fn) {
  return supervisor.with_state_held([&](daemon::SupervisorState& s) -> std::expected<void, std::string> {
    // The epoch catches a daemon restarted in the same folder, and the folder comparison catches a
    // moved home.
    if (s.status.state != daemon::DaemonState::Running || s.epoch != binding.epoch ||
        !settings::same_path(supervisor.home(), binding.home)) {
      return std::unexpected(std::string("native child changed"));
    }
    auto trust = s.verify_trusted(s.status.base_url.value_or(""), s.status.pid.value_or(0));
    // The result is a variant, and the DaemonStatus alternative is the refusal. A missing address
    // or pid is passed in as "" or 0 instead of being dereferenced.
    if (std::holds_alternative<daemon::DaemonStatus>(trust)) return std::unexpected(std::string("native daemon changed"));
    if (binding.daemon->latched()) return std::unexpected(std::string("native child changed"));
    if (!binding.daemon->recheck(Deadline::standard())) {
      // Copies of the binding share this observed process, so latching it makes each of them fail
      // at the test above from now on, even if a later recheck would succeed.
      binding.daemon->latch();
      return std::unexpected(std::string("native child changed"));
    }
    if (!fn()) return std::unexpected(std::string("native peer check failed"));
    return {};
  });
}

std::shared_ptr<daemon::Supervisor> DesktopTransport::supervisor() const {
  auto found = env_.supervisor ? env_.supervisor() : nullptr;
  // A missing supervisor is a wiring error in the program, not a runtime condition, so the process
  // ends here and callers can dereference the result without a test.
  if (!found) {
    log::error(LOG_TARGET, "state not managed for field `supervisor` on command; the program cannot go on");
    std::abort();
  }
  return found;
}

// --- immediate operations --------------------------------------------------------------------------

std::uint64_t DesktopTransport::now_ms() const {
  timespec now{};
  // A failing clock or a time before 1970 gives 0, which also keeps a negative second count from
  // turning into a huge unsigned number.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  // Nanoseconds are cut, not rounded: 5 s and 250,999,999 ns give 5000 + 250 = 5250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

asio::awaitable<void> DesktopTransport::sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ignored;
  // The error is redirected into a variable, so a cancelled timer ends the sleep early and quietly
  // instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

bool DesktopTransport::open_browser(std::string_view url) {
  // The address comes from the cloud: it goes to the opener as one argument, never through a
  // shell, and only when it is a plain web address (nothing an opener could take for an option).
  if (!browsable_address(url)) return false;
  auto opener = env_.opener ? env_.opener : std::make_shared<window::SystemOpener>();
  return opener->open(std::string(url)).has_value();
}

std::optional<std::string> DesktopTransport::host_name() const {
  // The order of the list is the order of preference: the first file that is readable and valid
  // UTF-8 wins, even if its text is empty.
  for (const auto& file : env_.host_name_files) {
    if (auto text = read_utf8_file(file)) return text;
  }
  return std::nullopt;
}

// --- the peer ----------------------------------------------------------------------------------

bool DesktopTransport::has_release_metadata() {
  std::lock_guard lock(release_mutex_);
  return release_.has_value();
}

asio::awaitable<std::expected<ReleaseMetadata, PrepareFailure>> DesktopTransport::preflight() {
  {
    // The inner scope releases the mutex before the first co_await; holding it across a suspension
    // could block other threads or unlock it on a different one.
    std::lock_guard lock(release_mutex_);
    if (release_) co_return ReleaseMetadata{release_->release, release_->sums, release_->signature};
  }
  net::ClientOptions options;
  options.total_timeout = RELEASE_FETCH_TIMEOUT;
  options.ca_file = env_.release_ca;
  options.protocols = "https";
  // The version follows RELEASE_PATH directly, with no separator added here, so that constant has
  // to supply any slash needed between them.
  const std::string base = env_.release_origin + std::string(RELEASE_PATH) + env_.version + "/";
  auto fetched = co_await env_.runtime->run_blocking([&] {
    // The three downloads overlap: two on threads of their own and release.json on this one.
    // Capturing locals by reference works because the coroutine stays suspended until the task
    // ends, and futures from std::async wait in their destructors even if something throws.
    auto sums = std::async(std::launch::async, [&] { return fetch(options, base + "SHA256SUMS.txt", SUMS_LIMIT); });
    auto signature = std::async(std::launch::async,
                                [&] { return fetch(options, base + "SHA256SUMS.txt.minisig", SIGNATURE_LIMIT); });
    auto release = fetch(options, base + "release.json", RELEASE_LIMIT);
    return std::tuple{std::move(release), sums.get(), signature.get()};
  });
  auto& [release, sums, signature] = fetched;
  // When several downloads fail, this order picks the error: with release.json Unusable and the
  // sums Offline, the caller gets Unusable.
  for (auto* part : {&release, &sums, &signature}) {
    if (!*part) co_return std::unexpected(part->error());
  }
  // Not kept yet: only data that a pairing has verified is kept (connect_peer), so one bad answer
  // (a half-published release, a portal page) cannot stand between this run and every later
  // pairing.
  co_return ReleaseMetadata{std::move(*release), std::move(*sums), std::move(*signature)};
}

// Blocks on process checks and the supervisor state, which is why the coroutines call it through
// run_blocking. A daemon or session that is not there gives unavailable; a mismatch of folders
// gives key_conflict.
std::expected<DaemonBinding, NativeErrorCode> DesktopTransport::bind_daemon() {
  auto binding = daemon_client(*supervisor());
  if (!binding) return unavailable();
  SessionAccess* session = env_.session ? env_.session() : nullptr;
  if (!session) return unavailable();
  // The daemon's device pin and keys, which the identity checks of a sign-in and a hand-over read,
  // must be those of the daemon being paired. The app's own device store is not compared: it
  // stays in its folder when the data folder moves, and the daemon never reads it.
  if (!settings::same_path(session->daemon_device_folder(), binding->home / "device")) {
    return std::unexpected(NativeErrorCode::key_conflict);
  }
  return std::move(*binding);
}

asio::awaitable<std::expected<client::DesktopPeer, NativeErrorCode>> DesktopTransport::connect_peer(
    const DaemonBinding& binding, const ReleaseMetadata& metadata) {
  // Connecting happens without the supervisor state held, so the daemon may be replaced meanwhile.
  // The check further down closes that gap before the peer is handed out.
  auto connected = co_await env_.runtime->run_blocking(
      [&] { return client::DesktopPeer::connect(binding.home.native(), binding.daemon, metadata); });
  if (!connected) {
    log::warn(LOG_TARGET, "native peer connect failed (" + std::string(bridge::kind_name(connected.error().kind())) + ")");
    co_return unavailable();
  }
  // The metadata verified for this pairing: keep it for the rest of the run, unless another
  // preflight's verified copy is already kept.
  {
    std::lock_guard lock(release_mutex_);
    // Stored before the supervisor check, so a daemon that changes at this point costs only the
    // pairing and not the verified metadata.
    if (!release_) release_ = ReleaseMetadata{metadata.release, metadata.sums, metadata.signature};
  }
  // Separates the two causes for the log: it is set only if the peer's own check ran and failed,
  // and stays empty if the supervisor checks stopped earlier.
  std::optional<bridge::IoError> check_error;
  auto held = with_supervisor_for_peer(*supervisor(), binding, [&] {
    auto current = connected->assert_current();
    if (!current) check_error = current.error();
    return current.has_value();
  });
  if (!held) {
    if (check_error) {
      log::warn(LOG_TARGET, "native peer check failed (" + std::string(bridge::kind_name(check_error->kind())) + ")");
    } else {
      log::warn(LOG_TARGET, "native peer connect failed: daemon child changed");
    }
    co_return unavailable();
  }
  co_return std::move(*connected);
}

std::expected<void, NativeErrorCode> DesktopTransport::check_peer(const DaemonBinding& binding, SharedPeer& peer) {
  auto held = with_supervisor_for_peer(*supervisor(), binding, [&] {
    // Taken inside the supervisor state, as in adopt_install_id. Code that already holds the peer
    // mutex must not call this, since the mutex would be locked twice or in the opposite order.
    std::lock_guard lock(peer.mutex);
    return peer.peer.assert_current().has_value();
  });
  if (!held) return unavailable();
  return {};
}

// Download failures are passed on as Offline or Unusable, while failures to bind or connect are
// both reported as Service, so a caller can tell a release host problem from a daemon problem.
asio::awaitable<std::expected<void, PrepareFailure>> DesktopTransport::ensure_peer() {
  auto metadata = co_await preflight();
  if (!metadata) {
    log::warn(LOG_TARGET,
              "native peer preflight: release metadata unavailable (" + std::string(debug_name(metadata.error())) + ")");
    co_return std::unexpected(metadata.error());
  }
  auto binding = co_await env_.runtime->run_blocking([&] { return bind_daemon(); });
  if (!binding) {
    log::warn(LOG_TARGET, "native peer preflight: daemon child unavailable (" + debug_name(binding.error()) + ")");
    co_return std::unexpected(PrepareFailure::Service);
  }
  auto peer = co_await connect_peer(*binding, *metadata);
  if (!peer) co_return std::unexpected(PrepareFailure::Service);
  auto shared = std::make_shared<SharedPeer>(std::move(*peer));
  std::lock_guard lock(slot_mutex_);
  // Replaced only after each step has succeeded, so a failed attempt leaves the earlier pairing in
  // place. If two calls overlap, the one that finishes last stays.
  slot_ = BoundPeer{std::move(*binding), std::move(shared)};
  co_return std::expected<void, PrepareFailure>{};
}

std::expected<void, NativeErrorCode> DesktopTransport::adopt_install_id(SessionAccess& session) {
  std::lock_guard slot(slot_mutex_);
  // ensure_peer must have filled the slot first. The slot mutex is held to the end, so the pairing
  // cannot be swapped while its install id is being stored.
  if (!slot_) return unavailable();
  // Two outcomes are kept apart: held says whether the pairing checks passed, and result says how
  // storing went. The callback returns true even when storing failed, so that key_conflict reaches
  // the caller instead of being flattened to unavailable.
  std::expected<void, NativeErrorCode> result = unavailable();
  auto held = with_supervisor_for_peer(*supervisor(), slot_->binding, [&] {
    std::lock_guard lock(slot_->peer->mutex);
    auto& peer = slot_->peer->peer;
    if (!peer.assert_current()) return false;
    std::string install_id = peer.install_id();
    // Checked before anything is written, so a malformed id never reaches the install record.
    if (!common::is_uuid_v4_text(install_id)) {
      wipe(install_id);
      return false;
    }
    result = ensure_install_id(session, install_id);
    wipe(install_id);
    return true;
  });
  if (!held) return unavailable();
  return result;
}

// Makes the install record agree with the daemon's id without ever replacing an existing one: an
// equal id succeeds, a different id is key_conflict, and an absent record is created. Calling it
// again with the same id is therefore harmless.
std::expected<void, NativeErrorCode> ensure_install_id(SessionAccess& session, std::string_view install_id) {
  if (!session.clear_never_registered_marker()) return unavailable();
  auto same = [&](const std::expected<std::optional<InstallRecord>, std::string>& read)
      -> std::expected<void, NativeErrorCode> {
    // An absent record is a failure here, because this helper runs only after a record was seen or
    // a create reported that one exists.
    if (!read || !*read) return unavailable();
    if ((*read)->install_id == install_id) return {};
    return std::unexpected(NativeErrorCode::key_conflict);
  };
  auto read = session.read_install_file();
  if (!read) return unavailable();
  if (*read) return same(read);
  std::array<std::uint8_t, 16> random{};
  if (!common::system_random().fill(random)) return unavailable();
  // The authority epoch is a fresh random UUID, made only when a record is created; a record that
  // already exists keeps the one it has.
  InstallRecord record{1, std::string(install_id), common::uuid_v4_text(random)};
  common::secure_zero(random.data(), random.size());
  auto written = session.create_install_file(record);
  // Both texts are wiped before the result is examined, so the failure, success and already-exists
  // paths are all covered.
  wipe(record.install_id);
  wipe(record.authority_epoch);
  if (!written) return std::unexpected(written.error());
  if (*written) return {};
  // Another writer created the record between the read and the create. Its id decides: the same id
  // is a success, a different one a conflict.
  return same(session.read_install_file());
}

bool DesktopTransport::daemon_available() { return daemon_client(*supervisor()).has_value(); }

// --- the daemon's session ----------------------------------------------------------------------

asio::awaitable<std::optional<DaemonAuthStatus>> DesktopTransport::daemon_auth_status() {
  // The temporary shared pointer lasts until the end of this full expression, so the supervisor
  // stays alive for the whole wait although session_status takes only a reference.
  auto status = co_await session_status(*supervisor());
  if (!status) co_return std::nullopt;
  co_return DaemonAuthStatus{status->logout_seq, status->sign_pub, status->registered_kx_marker};
}

asio::awaitable<std::optional<DaemonSessionIdentity>> DesktopTransport::daemon_signed_out() {
  auto status = co_await session_status(*supervisor());
  if (!status) co_return std::nullopt;
  // Only the exact text "signed_out" counts. Any other state, including one unknown here, is
  // reported as not signed out, while an unknown status gives nullopt above.
  co_return DaemonSessionIdentity{status->device_id, status->sign_pub, status->state == "signed_out"};
}

asio::awaitable<bool> DesktopTransport::sign_out_daemon() {
  // Kept in a named variable because the supervisor is used in more than one statement and must
  // live across the request.
  auto sup = supervisor();
  auto connection = sup->connection();
  if (!connection) co_return false;
  auto reply = co_await daemon_request(*sup, *connection, "POST", SIGN_OUT_PATH);
  if (!reply) {
    log::warn(APP_LOG_TARGET, "daemon sign-out failed (" + reply.error() + ")");
    co_return false;
  }
  // Only 204 counts as done; another success status such as 200 is logged and returns false.
  if (reply->status == 204) co_return true;
  log::warn(APP_LOG_TARGET, "daemon answered " + std::to_string(reply->status) + " to " + std::string(SIGN_OUT_PATH));
  co_return false;
}

asio::awaitable<void> DesktopTransport::sign_out_after_cli_logout(SessionAccess& session) {
  // The session is captured by reference, so the caller must keep it alive until this coroutine
  // has finished.
  auto done = co_await env_.runtime->run_blocking([&] { return session.sign_out_after_cli_logout(); });
  if (!done) log::warn(LOG_TARGET, "cannot sign the app out after the command-line logout (" + done.error() + ")");
  session.publish_status();
}

// --- the hand-over -------------------------------------------------------------------------------

asio::awaitable<std::expected<std::vector<std::uint8_t>, NativeErrorCode>> DesktopTransport::native_handover(
    std::string expected_install_id, const cloud::NativeTargetDevice& device, std::vector<std::uint8_t> body) {
  // Shared, wiped when the last holder lets go (this call, or a blocking task that outlives it).
  auto held_body = wiped_bytes(std::move(body));
  // The device parameter is a reference that is read after several suspensions, so the caller must
  // keep it alive until the hand-over ends. The install id and body are owned by this call.
  auto metadata = co_await preflight();
  if (!metadata) {
    log::warn(LOG_TARGET, "native hand-over: release metadata unavailable (" + std::string(debug_name(metadata.error())) + ")");
    co_return unavailable();
  }
  auto binding = co_await env_.runtime->run_blocking([&] { return bind_daemon(); });
  if (!binding) co_return std::unexpected(binding.error());
  auto connected = co_await connect_peer(*binding, *metadata);
  if (!connected) co_return unavailable();
  // This check and the device comparison below come before the body is sent, so a daemon with
  // another install id, hardware hash or platform never receives it.
  if (connected->install_id() != expected_install_id) co_return std::unexpected(NativeErrorCode::key_conflict);
  auto daemon_device = decode_daemon_device(connected->device());
  if (!daemon_device) co_return unavailable();
  if (daemon_device->hw_hash.view() != device.hw_hash.view() || daemon_device->platform != device.platform) {
    co_return std::unexpected(NativeErrorCode::key_conflict);
  }
  auto peer = std::make_shared<SharedPeer>(std::move(*connected));
  const DaemonBinding& bound = *binding;
  // Repeated just before sending, because the daemon may have been replaced since connect_peer
  // checked it.
  const bool before = co_await env_.runtime->run_blocking([&] { return check_peer(bound, *peer).has_value(); });
  if (!before) co_return unavailable();

  auto copy = wiped_bytes(std::vector<std::uint8_t>(held_body->begin(), held_body->end()));
  // Captured by reference only: a lambda with owning captures handed to a coroutine is not
  // reliably destroyed once by this compiler.
  auto posted = co_await env_.runtime->run_blocking([&]() {
    // Only the peer mutex is held while posting, not the supervisor state, so a slow answer does
    // not hold up the supervisor. The checks before and after make up for that.
    std::lock_guard lock(peer->mutex);
    return peer->peer.post_session(*copy);
  });
  // Drops the only owner of this copy, so it is wiped right after the send instead of at the end
  // of the call.
  copy.reset();
  if (posted) {
    // A reply counts only if the same daemon is still current afterwards; otherwise it is wiped
    // and the caller gets unavailable, even though the post itself succeeded.
    const bool after = co_await env_.runtime->run_blocking([&] { return check_peer(bound, *peer).has_value(); });
    if (!after) {
      wipe(*posted);
      co_return unavailable();
    }
    std::vector<std::uint8_t> reply(posted->begin(), posted->end());
    wipe(*posted);
    co_return reply;
  }
  auto failure = client::http_failure_code(posted.error());
  // No failure code means the error was not an HTTP answer from the daemon, so there is no status
  // to log or code to map.
  if (!failure) co_return unavailable();
  log::warn(LOG_TARGET, "daemon answered " + std::to_string(failure->status) +
                            " to the hand-over: code=" + failure->code.value_or("-"));
  // An answer without a code is logged as "-" and becomes unavailable; a known code is passed on
  // as its own error.
  co_return std::unexpected(map_daemon_code(failure->code));
}

asio::awaitable<void> DesktopTransport::hand_over_to_daemon() {
  // The hook is optional: without one the coroutine completes at once and reports nothing.
  if (env_.hand_over) co_await env_.hand_over();
}

// --- cloud calls -----------------------------------------------------------------------------------

asio::awaitable<cloud::NativeResult<cloud::NativeCreateReplyV2>> DesktopTransport::create_transaction(
    cloud::Client client, cloud::DeviceKeys keys, cloud::NativeCreateRequest request) {
  // This and the calls below add only the runtime and return the cloud result unchanged. Arguments
  // arrive by value, so the coroutine frame owns them until they are moved on, and nothing depends
  // on the caller's copies.
  co_return co_await cloud::create_transaction(*env_.runtime, std::move(client), std::move(keys), std::move(request));
}

asio::awaitable<cloud::NativeResult<cloud::NativePollReplyV2>> DesktopTransport::poll_transaction(
    cloud::Client client, cloud::DeviceKeys keys, cloud::NativePollRequest request) {
  co_return co_await cloud::poll_transaction(*env_.runtime, std::move(client), std::move(keys), std::move(request));
}

asio::awaitable<cloud::NativeResult<cloud::NativeRedeemReplyV2>> DesktopTransport::redeem_transaction(
    cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRedeemRequest request) {
  co_return co_await cloud::redeem_transaction(*env_.runtime, std::move(client), std::move(keys), std::move(request));
}

asio::awaitable<cloud::NativeResult<void>> DesktopTransport::cancel_transaction(cloud::Client client,
                                                                               cloud::DeviceKeys keys,
                                                                               cloud::NativeCancelRequest request,
                                                                               bool legacy) {
  co_return co_await cloud::cancel_transaction(*env_.runtime, std::move(client), std::move(keys), std::move(request),
                                               legacy);
}

asio::awaitable<cloud::NativeResult<cloud::NativeRefreshReply>> DesktopTransport::refresh_grant(
    cloud::Client client, cloud::DeviceKeys keys, cloud::NativeRefreshRequest request) {
  co_return co_await cloud::refresh_grant(*env_.runtime, std::move(client), std::move(keys), std::move(request));
}

asio::awaitable<cloud::NativeResult<cloud::NativeDaemonGrantReply>> DesktopTransport::daemon_grant(
    cloud::Client client, cloud::DeviceKeys keys, std::string op_id, common::SecretString access_token,
    std::string device_id, std::string install_id) {
  co_return co_await cloud::daemon_grant(*env_.runtime, std::move(client), std::move(keys), std::move(op_id),
                                         std::move(access_token), std::move(device_id), std::move(install_id));
}

}  // namespace zelk::desktop::native_transport
