/*
 * Keeps the note of which recovery files a reset made as one small JSON record in the device
 * store, and answers questions from it. Asking and noting both load the record through
 * `read_record` and compute the same digest, so a file is recognised only for the same reset id
 * and code. Noting changes the loaded record in memory and then writes the whole of it back.
 */
#include "native_sync/reset_files.hpp"

#include <algorithm>
#include <variant>

#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;

// The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
// the same digest. The joined text contains the code, so it is built in a `SecretString`.
std::string digest(std::string_view reset_id, std::string_view code) {
  common::SecretString joined;
  joined.append(reset_id);
  joined.append("\n");
  joined.append(code);
  return common::sha256_hex(joined.bytes());
}

std::string reset_digest(std::string_view reset_id) { return common::sha256_hex(common::byte_view(reset_id)); }

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::ranges::find(list, item) != list.end();
}

// New entries go on at the end, so the front holds the oldest: with 17 entries and a limit of 16,
// exactly the first is erased.
void keep_newest(std::vector<std::string>& list) {
  if (list.size() > kResetFilesKept)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kResetFilesKept));
}

// The record, an empty one when there is none, or why it cannot be read.
std::expected<ResetFilesRecord, std::string> read_record(const ss::SecretStore& store) {
  auto read = ss::read(store.folder, kResetFilesFile, kResetFilesMaxBytes);
  // Only a missing record counts as empty; every other failure must stay an error, or a lost note
  // would read as "not made".
  if (std::holds_alternative<ss::Absent>(read)) return ResetFilesRecord{};
  if (auto* unreadable = std::get_if<ss::Unreadable>(&read)) return std::unexpected(unreadable->text);
  if (auto* invalid = std::get_if<ss::Invalid>(&read)) return std::unexpected(invalid->text);
  auto record = json::read_document<ResetFilesRecord>(std::get<ss::Payload>(read).bytes.span());
  if (!record) return std::unexpected("damaged: " + record.error().text());
  if (record->v != 1) return std::unexpected("version " + std::to_string(record->v) + " of another program");
  return std::move(*record);
}

}  // namespace

std::expected<bool, std::string> reset_made_file(const ss::SecretStore& store, std::string_view reset_id,
                                                 std::string_view code) {
  auto record = read_record(store);
  if (!record) return std::unexpected(std::move(record.error()));
  // Asked before `lost`: a note written after the loss is certain, even though the reset id is
  // listed there too.
  if (holds(record->made, digest(reset_id, code))) return true;
  if (record->lost && holds(*record->lost, reset_digest(reset_id)))
    return std::unexpected(std::string("this reset's earlier notes were lost with a record that could not be read"));
  return false;
}

std::expected<void, std::string> remember_reset_file(const ss::SecretStore& store, std::string_view reset_id,
                                                     std::string_view code) {
  auto read = read_record(store);
  std::string made = digest(reset_id, code);
  ResetFilesRecord record;
  if (read) {
    // A repeated note writes nothing, so retries with one file do not push other digests out.
    if (holds(read->made, made)) return {};
    record = std::move(*read);
  } else {
    // What that record noted is gone: a file this reset made before stays unknown, not retired.
    record.lost = std::vector<std::string>{reset_digest(reset_id)};
  }
  record.made.push_back(std::move(made));
  keep_newest(record.made);
  if (record.lost) keep_newest(*record.lost);
  const std::string text = json::write_document(record);
  if (auto written = ss::write(store, kResetFilesFile, common::byte_view(text)); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace zelk::desktop::native_sync
