// The recovery files a sync key reset made, kept with the reset's state in the device store
// (`sync-reset.bin`), so that a retry of the same reset, after a restart too, may choose the file
// an earlier attempt made and send its code again. A reset exists to retire the old code, so any
// other file that already holds a code is refused; and after a kill while the daemon held the
// request, the daemon may already hold the code of the file that attempt made, which is then the
// one file that counts. Files are known by a digest of the reset id and the file's code: neither
// a code nor a path is stored. Must not read recovery files or judge codes.
//
// A record that cannot be read knows nothing either way: it may have named the very file
// chosen. So the question has three answers, and a note written over an unreadable record says
// which reset's earlier notes went with it, so that its files stay unknown rather than retired.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/json_record.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kResetFilesFile = "sync-reset.bin";
// The digests kept; the oldest go first. A reset is retried a few times at most.
inline constexpr std::size_t kResetFilesKept = 16;
// The most the record may take (16 digests and a version, with room to spare).
inline constexpr std::size_t kResetFilesMaxBytes = 65536;

struct ResetFilesRecord {
  std::uint8_t v = 1;
  std::vector<std::string> made;  // SHA-256 of reset id, "\n", code, as lower-case hex
  // SHA-256 of the reset ids whose earlier notes were lost with a record that could not be read;
  // left out while none were.
  std::optional<std::vector<std::string>> lost;
  static constexpr std::string_view json_name = "ResetFilesRecord";
  static constexpr bool json_array_form = false;
  // A later version may add members beside these.
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &ResetFilesRecord::v), json::field("made", &ResetFilesRecord::made),
                      json::field("lost", &ResetFilesRecord::lost, json::Optional | json::SkipIfNone)};
  }
};

// Whether an earlier attempt of this reset made the file that holds `code`: false for an absent
// record (nothing was noted); the error says why the record cannot tell (it cannot be read, or
// the notes of this reset were lost with an earlier one that could not be).
std::expected<bool, std::string> reset_made_file(const common::secret_store::SecretStore& store,
                                                 std::string_view reset_id, std::string_view code);
// Notes that this reset made the file that holds `code`, before the daemon hears of it. A record
// that cannot be read is replaced, and the new one remembers that this reset's notes were lost.
std::expected<void, std::string> remember_reset_file(const common::secret_store::SecretStore& store,
                                                     std::string_view reset_id, std::string_view code);

}  // namespace zelk::desktop::native_sync
