/*
 * Takes one request from raw bytes to an encoded answer. execute_v1 parses the bytes and sets a
 * deadline 180 seconds ahead, run_request then connects, shakes hands, fetches the engine list and
 * has the default engine verified, and result_from_value encodes the outcome. The first step to
 * fail ends the run, and execute_v1 turns its Failure into a document instead of an error. The
 * deadline and the cancel flag travel with the call and are looked at again between steps, because
 * a step may have used up the time.
 */
#include "core/sdk/execute.hpp"

#include <algorithm>
#include <thread>

#include "core/home/protected_home.hpp"
#include "core/sdk_engine/default_engine.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::bridge::sdk {
namespace {

using common::json::Value;
using std::chrono::steady_clock;

std::unexpected<Failure> failed(Failure failure) { return std::unexpected(std::move(failure)); }

// An engine is a few hundred MiB in thousands of files, and hashing it is most of a request's
// time: it is shared out over the machine's cores, up to eight (by then the largest file, which
// one thread hashes, is what a request waits for).
sdk_engine::HashWorkers engine_hash_workers() {
  // hardware_concurrency may return 0 when the count is not known, and the lower bound still gives
  // one worker then. So 0 gives 1, 4 gives 4 and 32 gives 8.
  return {std::clamp(std::thread::hardware_concurrency(), 1u, 8u)};
}

// The home the binding names: given, derived from the descriptor's folder "local", or the
// account's default registry home.
std::optional<std::string> binding_home(const V1Binding& binding) {
  if (binding.home) {
    // parse_v1_binding already refuses such a pair, but connect_v1 can also be called with a
    // binding that was not parsed there.
    if (binding.descriptor_path && *binding.descriptor_path != descriptor_path_of(*binding.home)) return std::nullopt;
    return *binding.home;
  }
  if (binding.descriptor_path) {
    const std::string& path = *binding.descriptor_path;
    // Two cuts lead to the home: "/data/zelk/local/runtime.json" gives the folder
    // "/data/zelk/local", then the home "/data/zelk". For "/local/runtime.json" the second slash
    // found is at 0, and cutting there would leave an empty string, so the root is returned by
    // name.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string folder = path.substr(0, slash);
    const auto parent = folder.rfind('/');
    if (folder.substr(parent + 1) != "local") return std::nullopt;
    return parent == 0 ? std::string("/") : folder.substr(0, parent);
  }
  auto home = protected_files::default_registry_home();
  if (!home) return std::nullopt;
  return std::move(*home);
}

Value success_document(const Request& request, const Handshake& handshake, const sdk_engine::VerifiedEngine& engine) {
  Value doc = Value::object();
  doc["schema"] = std::string(kClientSchema);
  doc["nonce"] = request.nonce;
  doc["operation"] = std::string(kResolveOperation);
  doc["ok"] = true;
  doc["handshake"] = handshake.serialize();
  doc["engine"] = sdk_engine::browser_wire_value(engine.engine_record());
  return doc;
}

}  // namespace

// A deadline already passed gives zero time left, not a negative duration. With 2 seconds left and
// a cap of 180 the result is 2 seconds from now; with 10 left and a cap of 3 it is 3.
proc::Deadline CallTime::capped(steady_clock::duration cap) const {
  const auto now = clock.now();
  const auto left = now >= deadline ? steady_clock::duration::zero() : deadline - now;
  return proc::Deadline::after(std::min(left, cap));
}

// The flag is tested before the clock, so a call that is both cancelled and late reports the
// cancellation. from_io loads the flag again, which also covers one raised between the two tests.
std::expected<void, Failure> check(const CallTime& time, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return failed(Failure::cancelled());
  if (time.clock.now() >= time.deadline) return failed(Failure::from_io(client::operation_unavailable(), cancel));
  return {};
}

// The engine is taken by value and moved into the result only after the size test, so a refused
// document never carries one out. A text of exactly 65536 bytes still passes.
std::expected<ExecutionResult, CallError> result_from_value(const Value& value,
                                                            std::optional<sdk_engine::VerifiedEngine> engine) {
  std::string text;
  try {
    text = common::json::dump_compact(value);
  } catch (...) {
    return std::unexpected(CallError::Internal);
  }
  if (text.size() > kMaxResultBytes) {
    // A std::string does not clear its memory when it is freed, so the text is wiped on this path
    // as well as on the successful one.
    common::secure_zero(text.data(), text.size());
    return std::unexpected(CallError::Internal);
  }
  ExecutionResult result{common::SecretBuffer(common::byte_view(text)), std::move(engine)};
  common::secure_zero(text.data(), text.size());
  return result;
}

std::expected<client::HttpConnection, Failure> connect_v1(const V1Binding& binding, const CallTime& time,
                                                          const std::atomic<bool>& cancel) {
  if (auto ok = check(time, cancel); !ok) return failed(std::move(ok.error()));
  auto home = binding_home(binding);
  if (!home) return failed(Failure::unavailable());
  auto peer = client::RuntimePeer::discover(*home);
  if (!peer) return failed(Failure::from_io(std::move(peer.error()), cancel));
  // Without an endpoint in the binding, whatever the discovered instance listens on is accepted.
  // With one, host and port must both match: a binding for port 5000 and a runtime now on 5001 end
  // in a conflict before a connection is opened.
  if (binding.endpoint) {
    const Endpoint& running = peer->instance().endpoint;
    if (running.host != binding.endpoint->host || running.port != binding.endpoint->port) {
      return failed(Failure::conflict());
    }
  }
  // One reading of the clock decides both whether the deadline has passed and how long the
  // connect may take, so a deadline that passes here is a time-out and not a refused connect.
  const auto now = time.clock.now();
  if (now >= time.deadline) return failed(Failure::from_io(client::operation_unavailable(), cancel));
  // The template argument is spelled out because the two durations have different types. With 1.5
  // seconds left the connect gets 1.5, with 100 left it gets 3.
  const auto connect_by = proc::Deadline::after(std::min<steady_clock::duration>(time.deadline - now, kConnectWindow));
  auto connection = client::HttpConnection::connect(std::move(*peer), connect_by);
  if (!connection) return failed(Failure::from_io(std::move(connection.error()), cancel));
  // The connect took time, so the flag is read again and the time left is worked out afresh for
  // the tick.
  if (cancel.load(std::memory_order_acquire)) return failed(Failure::cancelled());
  if (auto ticked = client::tick(time.capped(kRequestWindow), cancel); !ticked) {
    return failed(Failure::from_io(std::move(ticked.error()), cancel));
  }
  return std::move(*connection);
}

std::expected<ExecutionResult, Failure> run_request(const Request& request, const CallTime& time,
                                                    const std::atomic<bool>& cancel) {
  if (auto ok = check(time, cancel); !ok) return failed(std::move(ok.error()));
  auto connection = connect_v1(request.binding, time, cancel);
  if (!connection) return failed(std::move(connection.error()));
  auto handshake = connection->handshake(cancel);
  if (!handshake) return failed(Failure::from_io(std::move(handshake.error()), cancel));
  if (auto ok = check(time, cancel); !ok) return failed(std::move(ok.error()));

  auto body = connection->request("GET", kBrowsersPath, {}, std::nullopt, cancel);
  if (!body) return failed(Failure::from_io(std::move(body.error()), cancel));
  // The reply goes into the secret buffer first and the plain body is wiped straight after; the
  // other order would hand zeros to the engine check.
  common::SecretBuffer reply{std::span<const std::uint8_t>(*body)};
  common::secure_zero(body->data(), body->size());

  const RuntimeDescriptor& runtime = connection->peer().descriptor();
  const sdk_engine::StopCheck stop{time.deadline, cancel, time.clock};
  std::optional<std::string_view> release;
  // This is a view into the request's own string, so the request must stay alive until
  // verification returns. Without a requested version it stays empty.
  if (request.engine_version) release = *request.engine_version;
  auto engine = sdk_engine::verify_default_engine(reply.span(), runtime.home, runtime.target, release, stop,
                                                   engine_hash_workers());
  if (!engine) return failed(Failure::from_engine(engine.error()));

  // The document reads the engine's record, so it must be built before the next line moves the
  // engine away.
  const Value doc = success_document(request, *handshake, *engine);
  auto encoded = result_from_value(doc, std::move(*engine));
  // A success document that cannot be encoded becomes an ordinary failure, which execute_v1 then
  // encodes in its turn. The caller gets a "runtime.storage" document, not CallError::Internal.
  if (!encoded) return failed(Failure::storage());
  return std::move(*encoded);
}

std::expected<ExecutionResult, CallError> execute_v1(std::span<const std::uint8_t> bytes,
                                                     const std::atomic<bool>& cancel,
                                                     const common::MonotonicClock& clock) {
  auto request = parse_request(bytes);
  // Without a parsed request there is no nonce to echo, so this is an error and not a failure
  // document.
  if (!request) return std::unexpected(CallError::InvalidRequest);
  const auto now = clock.now();
  // Subtracting from the maximum keeps the test itself from overflowing, which now +
  // kRequestWindow could do.
  if (now > steady_clock::time_point::max() - kRequestWindow) return std::unexpected(CallError::Internal);
  const CallTime time{now + kRequestWindow, clock};

  auto done = run_request(*request, time, cancel);
  if (done) return std::move(*done);
  return result_from_value(failure_document(done.error(), request->nonce), std::nullopt);
}

}  // namespace zelk::bridge::sdk
