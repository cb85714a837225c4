/*
 * Narrows the daemon's reply body to one engine and hands it on for proof. `choose_default_engine`
 * bounds and decodes the body, checks items in order and keeps the single default.
 * `verify_default_engine` runs that first, requires the Linux target on both sides, then compares
 * the reported folder with one built from the runtime home and the engine's own version before
 * calling `verify_engine`. The first failed check picks the error, so reordering checks changes
 * what a caller sees.
 */
#include "core/sdk_engine/default_engine.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zelk::bridge::sdk_engine {

namespace {

using Kind = EngineError::Kind;

std::unexpected<EngineError> refuse(Kind kind) { return std::unexpected(EngineError(kind)); }

// The parts of a path the way paths compare: "" and "." parts vanish, ".." stays, and whether it
// starts at "/" counts.
std::vector<std::string_view> path_parts(std::string_view path, bool& absolute) {
  absolute = path.starts_with('/');
  // The parts are views into `path`, so the text behind it must outlive the returned vector.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    // "/h//browsers/./v" gives "h", "browsers", "v", so doubled slashes and a trailing one make no
    // difference to a comparison.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool installed_at_ok(std::string_view text) {
  return !text.empty() && text.size() <= kMaxInstalledAtBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

bool valid_listed_engine(const BrowserWire& item) {
  return valid_engine_release(item.version) && valid_chromium(item.chromium) &&
         (item.target == kWindowsTarget || item.target == kLinuxTarget) && clean_absolute(item.path) &&
         clean_absolute(item.executable) && item.size_bytes <= kMaxEngineTotalSize && installed_at_ok(item.installed_at);
}

EngineResult<BrowserWire> choose_default_engine(std::span<const std::uint8_t> body,
                                                std::optional<std::string_view> requested_release,
                                                const StopCheck& stop) {
  // The size bound comes first: an oversized reply is refused as such even when cancelled.
  if (body.empty() || body.size() > kMaxBrowsersReplyBytes) return refuse(Kind::InvalidInventory);
  if (stop.stopped()) return refuse(Kind::TimedOut);
  auto value = parse_json(body);
  if (!value) return refuse(Kind::InvalidInventory);
  auto reply = decode_browsers_reply(*value);
  if (!reply) return refuse(Kind::InvalidInventory);

  std::optional<BrowserWire> chosen;
  for (BrowserWire& item : reply->items) {
    if (!valid_listed_engine(item)) return refuse(Kind::InvalidInventory);
    if (!item.is_default) continue;
    // Reached only by an item that passed its own checks: a malformed second default is
    // InvalidInventory, not MultipleDefaults.
    if (chosen) return refuse(Kind::MultipleDefaults);
    chosen = std::move(item);
  }
  if (!chosen) return refuse(Kind::NoDefaultEngine);
  // Compared after the whole list has passed, so a malformed item later in the list outranks a
  // release mismatch.
  if (requested_release && *requested_release != chosen->version) return refuse(Kind::ReleaseMismatch);
  return std::move(*chosen);
}

EngineResult<VerifiedEngine> verify_default_engine(std::span<const std::uint8_t> body, std::string_view runtime_home,
                                                   std::string_view runtime_target,
                                                   std::optional<std::string_view> requested_release,
                                                   const StopCheck& stop, HashWorkers workers) {
  auto chosen = choose_default_engine(body, requested_release, stop);
  if (!chosen) return std::unexpected(chosen.error());
  // Another target may be listed, but only a Linux engine of a Linux runtime can be resolved.
  if (chosen->target != kLinuxTarget || runtime_target != kLinuxTarget) return refuse(Kind::ProofUnverified);
  // The item check already accepted this path; the second call is for the cleaned text, which is
  // what gets compared and opened.
  const auto folder = clean_absolute(chosen->path);
  if (!folder) return refuse(Kind::InvalidInventory);

  bool home_absolute = false;
  bool path_absolute = false;
  auto expected = path_parts(runtime_home, home_absolute);
  expected.push_back("browsers");
  const std::string version = chosen->version;
  expected.push_back(version);
  // `path_absolute` is set by the `path_parts` call in the middle, so it has to be tested after
  // it.
  if (!home_absolute || path_parts(*folder, path_absolute) != expected || !path_absolute) {
    return refuse(Kind::ProofUnverified);
  }
  return verify_engine(std::move(*chosen), *folder, stop, workers);
}

}  // namespace zelk::bridge::sdk_engine
