// Finishing or dropping the sign-in an earlier version left in `auth-pending.bin`: a committed
// shell grant is refreshed and installed as this program's session (with a browser-session
// hand-over owed for the daemon), an uncommitted older transaction is cancelled in the cloud,
// anything else is dropped. No commit is ever sent from here. Passing trouble (the cloud, the
// device credentials, the session store being busy) is tried again on a later run within the
// migration budget of 5 tries per program run; a journal is dropped as foreign only when it
// definitely names another cloud origin or another format version.
//
// The refresh of a committed grant spends its refresh token, so its request is written before it
// is sent, beside the journal as `auth-pending-rotation.bin`; a later run (also after a restart)
// sends that same rotation again, byte for byte, and the cloud answers it with the same grant
// instead of refusing the spent token. The file goes whenever the journal goes.
//
// Every decision is logged under `zelk_desktop_lib::signin` as "step=migrate result={word}".
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::signin {

class Signin;

inline constexpr std::string_view kLegacyRotationFile = "auth-pending-rotation.bin";
// The most an earlier version's pending rotation may take; a larger file is not one.
inline constexpr std::size_t kLegacyRotationFileMaxBytes = 1 << 20;

// 0: nothing left to do (no journal, or it was handled or dropped); 1: a committed pair was
// adopted; 2: deferred, a later run tries again.
enum class MigrationResult : int { done = 0, adopted = 1, deferred = 2 };

boost::asio::awaitable<MigrationResult> migrate_legacy_journal(Signin& signin, session::SessionManager& sessions);

// One try of the budget used up with the reason word: deferred while tries remain, else the
// journal is deleted and the migration is done.
MigrationResult spend_migration_budget(Signin& signin, const std::filesystem::path& store_folder,
                                       std::string_view reason);

// Deletes the journal and the rotation kept beside it, ignoring failures.
void remove_legacy_journal(const std::filesystem::path& store_folder);

}  // namespace zelk::desktop::signin
