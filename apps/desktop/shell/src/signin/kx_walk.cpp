/*
 * Moves this computer to another identity after a key conflict and tells the caller whether to
 * repeat the sign-in or end it. decide_kx_walk first checks the task's limits, then calls
 * kx_walk_step, which compares the conflict's fingerprint with the current keys, the daemon's pair
 * and the key backups, in that order. A step that returns a registration leads to a repeat; one
 * that returns none leads to finish_kx_walk. The tried ids are shared between attempts and reached
 * through with_kx_walk, while the walk count belongs to the one task.
 */
#include "signin/kx_walk.hpp"

#include <algorithm>

#include "device/identity.hpp"
#include "signin/daemon_adoption.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::signin {
namespace {

namespace log = common::log;
namespace fs = std::filesystem;

constexpr std::string_view kDeviceLogTarget = "zelk_desktop_lib::device";
// Six steps at most in one task: the decision pauses once the count passes this.
constexpr std::int32_t kMaxWalkCount = 5;

void cannot_tell(std::string_view why) {
  log::error(kSessionLogTarget, "cannot tell whether the daemon holds the registered device key (" + std::string(why) +
                                    "); nothing changed");
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The cloud holds the daemon's pair: take it over and move to it.
std::optional<session::DeviceRegistration> take_daemon_pair(session::SessionManager& sessions,
                                                            const device::DeviceIdentity& current,
                                                            device::DeviceKeys daemon) {
  // Copied before any file is written, because the pair itself is moved into the replacement below
  // and the identity in memory needs keys of its own.
  auto copy = session::keys_from_pair(daemon);
  if (!copy) {
    log::error(kSessionLogTarget, "cannot take over the daemon's device keys (" + copy.error() + "); nothing changed");
    return std::nullopt;
  }
  // Files change before memory: a write error returns here with the identity chain untouched.
  auto replaced = replace_keys_with(sessions.device_store(), current.keys, std::move(daemon));
  if (auto* e = std::get_if<TakeOverWriteError>(&replaced)) {
    log::error(kSessionLogTarget, "cannot take over the daemon's device keys (" + e->cause + "); nothing changed");
    return std::nullopt;
  }
  auto& written = std::get<KeysReplaced>(replaced);
  log::warn(kSessionLogTarget, "the cloud holds the daemon's device key for this computer; keys.bin now holds the daemon's pair");
  // The branch is taken when the push fails. The device id, text and hardware hash stay as they
  // were; only the keys differ.
  if (sessions.identity_chain().push(
          device::DeviceIdentity{current.text, current.hw_hash, current.device_id, std::move(*copy)})) {
    // The files must keep naming the identity memory still holds.
    if (put_keys_back_or_disable(sessions, written))
      log::error(kSessionLogTarget, "the device identity is not loaded; keys.bin is back");
    return std::nullopt;
  }
  // The device id did not change, so its saved registration is what the next run needs. By now
  // files and memory both hold the daemon's pair, even when none is returned.
  auto registration = sessions.require_saved_device_id();
  if (!registration) return std::nullopt;
  return std::move(*registration);
}

}  // namespace

// The step compares fingerprints as exact text, so uppercase digits are refused, not folded.
bool is_kx_fingerprint(std::string_view text) noexcept {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<session::DeviceRegistration> kx_walk_step(session::SessionManager& sessions,
                                                        const KxConflict& conflict) {
  return sessions.with_kx_walk([&](std::vector<std::string>& tried,
                                   bool& keep) -> std::optional<session::DeviceRegistration> {
    auto established = sessions.device_id();
    if (!established || !*established) return std::nullopt;
    const device::DeviceIdentity& current = **established;
    // Listed before a case is chosen, so the candidate search below and later attempts leave out
    // the id that just met the conflict.
    if (!listed(tried, current.device_id)) tried.push_back(current.device_id);

    // The keep flag is set only when the move succeeded; after a failed one the finish still puts
    // the starting id back.
    auto own_id = [&]() -> std::optional<session::DeviceRegistration> {
      auto next = sessions.resolve_foreign_user_key(current);
      if (next) keep = true;
      return next;
    };
    // With no fingerprint there is nothing to compare, so the own id is the one move left. A
    // malformed fingerprint ends the step instead.
    if (!conflict.fingerprint) return own_id();
    const std::string& fingerprint = *conflict.fingerprint;
    if (!is_kx_fingerprint(fingerprint)) return std::nullopt;

    // The cloud holds this very key under another device id.
    if (fingerprint == session::kx_fingerprint(current.keys)) {
      auto candidates = device::candidate_device_ids(sessions, current.hw_hash, tried);
      if (candidates.empty()) return std::nullopt;
      // Listed before the move is tried, so an id whose move fails is not offered again. With A
      // tried and B, C as candidates, B is listed and used, and C is left for a later step.
      tried.push_back(candidates.front());
      return sessions.resolve_key_under_other_id(current, candidates.front());
    }

    auto daemon = device::read_daemon_keys(sessions.daemon_device_dir());
    // The refused key might be the daemon's, and without its file that cannot be ruled out, so the
    // step ends here and does not fall through to the own id.
    if (std::holds_alternative<device::Absent>(daemon)) {
      cannot_tell("the daemon has no keys.json");
      return std::nullopt;
    }
    if (!std::holds_alternative<device::DeviceKeys>(daemon)) {
      // Absent and DeviceKeys are already excluded, so this relies on Unreadable and Invalid being
      // the only other alternatives; std::get would throw on a new one.
      const std::string why = std::holds_alternative<device::Unreadable>(daemon) ? std::get<device::Unreadable>(daemon).text
                                                                                  : std::get<device::Invalid>(daemon).text;
      log::warn(kDeviceLogTarget, "daemon device keys unusable for a key conflict (" + why + ")");
      cannot_tell(why);
      return std::nullopt;
    }
    auto& pair = std::get<device::DeviceKeys>(daemon);
    // Checked before the backups, so a key that is both the daemon's and in a backup is taken
    // over.
    if (session::kx_fingerprint(pair) == fingerprint) return take_daemon_pair(sessions, current, std::move(pair));
    if (session::key_backup_path(sessions.device_store().folder, sessions.daemon_device_dir(), fingerprint)) {
      log::error(kSessionLogTarget,
                 "the cloud holds a key this computer replaced earlier (a keys.prev-* backup exists); not moving to "
                 "another device id");
      return std::nullopt;
    }
    // Reached only when the fingerprint matches neither the current keys, the daemon's pair nor a
    // backup.
    return own_id();
  });
}

FlowOutcome finish_kx_walk(session::SessionManager& sessions, const KxConflict& conflict) {
  // Restored first, so the comparison below looks at the identity that stays in use.
  sessions.restore_device_id(false);
  if (conflict.fingerprint) {
    auto established = sessions.device_id();
    if (established && *established && session::kx_fingerprint((*established)->keys) == *conflict.fingerprint)
      return stop_with(BrowserAuthProblem::device_not_matched);
  }
  return conflict;
}

WalkDecision decide_kx_walk(session::SessionManager& sessions, TaskWalk& task, const KxConflict& conflict) {
  // A conflict at create may walk repeatedly; one at a later stage ends the task once it has
  // walked. With a count of 5 the sixth step still runs, and the count of 6 then pauses.
  if ((task.walked && !conflict.at_create) || task.walk_count > kMaxWalkCount) {
    // Paused: a later attempt goes on from here while untried ids remain.
    auto established = sessions.device_id();
    if (established && *established) {
      const device::DeviceIdentity& current = **established;
      std::vector<std::string> excluded = sessions.with_kx_walk([](const std::vector<std::string>& tried, bool) {
        return tried;
      });
      // A step can move to an id that no later step has listed yet. It is added to the copy only;
      // the shared list stays as it is.
      excluded.push_back(current.device_id);
      // Ends without finish_kx_walk, so the id the walk reached stays in place for the next
      // attempt.
      if (!device::candidate_device_ids(sessions, current.hw_hash, excluded).empty()) return WalkEnd{conflict};
    }
    return WalkEnd{finish_kx_walk(sessions, conflict)};
  }
  // No step is taken while a native session exists, so the walk does not change the identity under
  // it.
  if (sessions.has_native_session()) return WalkEnd{finish_kx_walk(sessions, conflict)};
  if (!kx_walk_step(sessions, conflict)) return WalkEnd{finish_kx_walk(sessions, conflict)};
  task.walked = true;
  ++task.walk_count;
  return WalkRepeat{};
}

}  // namespace zelk::desktop::signin
