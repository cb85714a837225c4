#include "native_sync/reset_files.hpp"

#include <algorithm>
#include <variant>

#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;

std::string digest(std::string_view reset_id, std::string_view code) {
  common::SecretString joined;
  joined.append(reset_id);
  joined.append("\n");
  joined.append(code);
  return common::sha256_hex(joined.bytes());
}

ResetFilesRecord read_record(const ss::SecretStore& store) {
  auto read = ss::read(store.folder, kResetFilesFile, kResetFilesMaxBytes);
  auto* payload = std::get_if<ss::Payload>(&read);
  if (!payload) return ResetFilesRecord{};
  auto record = json::read_document<ResetFilesRecord>(payload->bytes.span());
  if (!record || record->v != 1) return ResetFilesRecord{};
  return std::move(*record);
}

}  // namespace

bool reset_made_file(const ss::SecretStore& store, std::string_view reset_id, std::string_view code) {
  const ResetFilesRecord record = read_record(store);
  return std::ranges::find(record.made, digest(reset_id, code)) != record.made.end();
}

std::expected<void, std::string> remember_reset_file(const ss::SecretStore& store, std::string_view reset_id,
                                                     std::string_view code) {
  ResetFilesRecord record = read_record(store);
  std::string made = digest(reset_id, code);
  if (std::ranges::find(record.made, made) != record.made.end()) return {};
  record.made.push_back(std::move(made));
  if (record.made.size() > kResetFilesKept)
    record.made.erase(record.made.begin(), record.made.end() - static_cast<std::ptrdiff_t>(kResetFilesKept));
  const std::string text = json::write_document(record);
  if (auto written = ss::write(store, kResetFilesFile, common::byte_view(text)); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace zelk::desktop::native_sync
