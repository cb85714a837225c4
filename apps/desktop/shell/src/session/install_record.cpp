/*
 * Moves the install record and the small marker files between memory and the secret store, and
 * reduces the store's read outcomes to the few answers the session code acts on. A record leaves
 * as JSON through encode_install_file and then either replaces the file or is created only when
 * none exists. read_install_file takes it back and accepts version 1 alone.
 */
#include "session/install_record.hpp"

#include <charconv>

#include <unistd.h>

#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::session {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;
namespace log = common::log;

constexpr std::string_view kTarget = "zelk_desktop_lib::session";

}  // namespace

// Absent stays apart from unreadable because callers treat them differently:
// rotate_authority_epoch has nothing to do without a record, but refuses to go on when a record
// exists that it cannot read.
InstallRead read_install_file(const std::filesystem::path& store_folder) {
  auto read = ss::read(store_folder, kInstallFile, kInstallFileMaxBytes);
  if (std::holds_alternative<ss::Absent>(read)) return InstallAbsent{};
  auto* payload = std::get_if<ss::Payload>(&read);
  if (!payload) return InstallUnreadable{};
  auto record = json::read_document<NativeInstallFile>(payload->bytes.span());
  if (!record || record->v != 1) return InstallUnreadable{};
  return std::move(*record);
}

common::SecretString encode_install_file(const NativeInstallFile& record) {
  json::Writer writer;
  // With two 36-character UUIDs the text takes 116 bytes, so 128 holds it without growth. A buffer
  // that grew would release its earlier block outside the wipe below.
  writer.buffer().reserve(128);
  json::write_value(writer, record);
  common::SecretString out(writer.text());
  // Runs after the text is copied into the SecretString, and covers the whole capacity rather than
  // the text length.
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

ss::FileResult replace_install_file(const ss::SecretStore& store, const NativeInstallFile& record,
                                    common::RandomSource& random) {
  const common::SecretString text = encode_install_file(record);
  return ss::write(store, kInstallFile, text.bytes(), random);
}

std::expected<CreateOutcome, std::string> create_install_file(const ss::SecretStore& store,
                                                              const NativeInstallFile& record,
                                                              common::RandomSource& random) {
  const common::SecretString text = encode_install_file(record);
  const ss::Bytes bytes = ss::encode(text.bytes());
  return ss::create_private_exclusively(store.folder, kInstallFile, bytes.span(), *store.ops, random);
}

std::optional<std::string> new_uuid_v4(common::RandomSource& random) {
  std::array<std::uint8_t, 16> raw{};
  if (!random.fill(raw)) return std::nullopt;
  std::string text = common::uuid_v4_text(raw);
  common::secure_zero(raw.data(), raw.size());
  if (!common::is_uuid_v4_text(text)) {
    common::secure_zero(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& store_folder) {
  auto read = ss::read(store_folder, kDaemonLogoutSeqFile, kMarkerMaxBytes);
  if (std::holds_alternative<ss::Absent>(read)) return std::nullopt;
  if (auto* u = std::get_if<ss::Unreadable>(&read)) {
    log::warn(kTarget, "cannot read the daemon logout baseline: " + u->text + "; treating it as unset");
    return std::nullopt;
  }
  if (auto* i = std::get_if<ss::Invalid>(&read)) {
    log::warn(kTarget, "cannot read the daemon logout baseline: " + i->text + "; treating it as unset");
    return std::nullopt;
  }
  const auto& bytes = std::get<ss::Payload>(read).bytes;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // std::from_chars takes no plus sign, so one is dropped first: "+42" reads as 42, while "++42"
  // still fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // The digit test cannot catch overflow. 18446744073709551615 is accepted, but
    // 18446744073709551616 sets ec and is reported as damaged.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    digits = ec == std::errc() && end == text.data() + text.size();
  }
  if (!digits) {
    log::warn(kTarget, "the daemon logout baseline is damaged; treating it as unset");
    return std::nullopt;
  }
  return value;
}

ss::FileResult write_marker(const ss::SecretStore& store, std::string_view name) {
  static constexpr std::uint8_t kOne[] = {'1'};
  return ss::write(store, name, kOne);
}

void clear_daemon_logout_marker(const std::filesystem::path& store_folder) {
  remove_store_file(store_folder, kDaemonLogoutOwedFile);
}

bool remove_store_file(const std::filesystem::path& store_folder, std::string_view name) {
  // A file that was already missing gives false too, so false does not mean that a file is still
  // there.
  return ::unlink((store_folder / name).c_str()) == 0;
}

}  // namespace zelk::desktop::session
