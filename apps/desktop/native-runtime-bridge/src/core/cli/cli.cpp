/*
 * Proves which installed payload the running tool belongs to and keeps that proof in a
 * process-wide table under a random handle. prepare does its file checks first and takes the
 * table's lock only to store the result; assert_current and release then look the handle up under
 * the same lock. A pinned payload stays in the table until it is released, so callers must release
 * their handles or the table fills up.
 */
#include "core/cli/cli.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "core/installed_files/installed_payload.hpp"
#include "core/proc/snapshot.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::cli {

namespace {

using installed_files::VerifiedInstalledPayload;

IoError unavailable() { return IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"); }

// The handle table. An operation that throws while holding it leaves it poisoned for good.
struct Pins {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, VerifiedInstalledPayload, std::less<>> payloads;
};

Pins& pins() {
  static Pins table;
  return table;
}

// Runs body on the table under the lock and returns its result. A returned error leaves the table
// usable; an exception marks it poisoned before passing on, and later calls, release included, are
// refused.
template <class Body>
auto with_pins(Body body) -> decltype(body(pins().payloads)) {
  Pins& table = pins();
  std::lock_guard lock(table.mutex);
  if (table.poisoned) return fail(unavailable());
  try {
    return body(table.payloads);
  } catch (...) {
    table.poisoned = true;
    throw;
  }
}

}  // namespace

IoResult<std::string> prepare() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(IoError::from_code(ec));
  const std::string name = exe.filename().string();
  if (!common::is_valid_utf8(name) || name != kToolName) return fail(unavailable());
  const auto parent = exe.parent_path();
  if (parent.empty() || !std::filesystem::is_directory(parent, ec)) return fail(unavailable());

  auto payload = installed_files::verify_role(parent.string(), installed_files::PayloadRole::Cli);
  if (!payload) return fail(payload.error());
  bool carries_module = false;
  // The module must be listed in the manifest with a size other than 0; an empty entry counts as
  // missing.
  for (const auto& r : payload->manifest().record().resources)
    if (r.path == kModuleResource && r.size != 0) carries_module = true;
  if (!carries_module) return fail(unavailable());
  // A daemon path that is not text cannot be named to the tool without naming another file.
  const std::string daemon = payload->daemon_path();
  if (!common::is_valid_utf8(daemon)) return fail(unavailable());
  auto handle = proc::random_generation();
  if (!handle) return fail(handle.error());
  // Time has passed since the payload was verified, so it is checked once more just before it is
  // pinned.
  if (auto c = payload->assert_current(); !c) return fail(c.error());

  auto stored = with_pins([&](auto& table) -> IoResult<void> {
    // The count is tested under the same lock as the insert, so two calls at once cannot both take
    // the last place.
    if (table.size() >= kMaxHandles) return fail(unavailable());
    table.insert_or_assign(*handle, std::move(*payload));
    return {};
  });
  if (!stored) return fail(stored.error());
  common::json::Writer w;
  w.begin_object().key("daemon").string(daemon).key("handle").string(*handle).end_object();
  return w.take();
}

IoResult<void> assert_current(std::string_view handle) {
  return with_pins([&](auto& table) -> IoResult<void> {
    auto found = table.find(handle);
    if (found == table.end()) return fail(unavailable());
    return found->second.assert_current();
  });
}

IoResult<void> release(std::string_view handle) {
  return with_pins([&](auto& table) -> IoResult<void> {
    if (auto found = table.find(handle); found != table.end()) table.erase(found);
    return {};
  });
}

}  // namespace zelk::bridge::cli
