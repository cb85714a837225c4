// The key-conflict walk: when the cloud refuses this computer's exchange key because it holds a
// key registered another way (`device.kx_conflict`), the attempt task walks the identities this
// computer may rightly use instead (another candidate device id for the same key pair, the
// daemon's key pair, this OS user's own device id), adopts the next one that fits the conflict
// and runs the reconciliation and the sign-in again with it.
//
// The tried device ids and the keep flag live in the session store under its "kx walk" mutex, so
// a later attempt continues the same walk and never tries a listed id again; the mutex is held
// only for one walk step and for the finish. Only the take-over of the daemon's pair writes files
// here (the moves to another device id are the session store's), backup first; when the new
// identity cannot be installed after that, keys.bin is put back from the replaced pair's text.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "session/manager.hpp"
#include "signin/outcome.hpp"

namespace zelk::desktop::signin {

// The attempt task's own count of the walk, fresh in every task.
struct TaskWalk {
  bool walked = false;
  std::int32_t walk_count = 0;
};

// Run the reconciliation run again, fresh, with the identity the step moved to.
struct WalkRepeat {};
// End the task with this outcome.
struct WalkEnd {
  FlowOutcome outcome;
};
using WalkDecision = std::variant<WalkRepeat, WalkEnd>;

// After the failed attempt was cleaned up: pause, finish, or take one step and repeat.
WalkDecision decide_kx_walk(session::SessionManager& sessions, TaskWalk& task, const KxConflict& conflict);

// One walk step under the "kx walk" mutex: the next identity's registration, or none.
std::optional<session::DeviceRegistration> kx_walk_step(session::SessionManager& sessions,
                                                        const KxConflict& conflict);

// Ends the walk: the starting device id back unless the walk moved this OS user to its own, and
// the outcome to show (a conflict naming the key now in use is a device that does not match).
FlowOutcome finish_kx_walk(session::SessionManager& sessions, const KxConflict& conflict);

// 64 lowercase hexadecimal digits.
bool is_kx_fingerprint(std::string_view text) noexcept;

}  // namespace zelk::desktop::signin
