/*
 * Moves device pins and device keys between their stored bytes and checked values in memory. The
 * loaders fetch a bounded number of bytes, from the app's secret store or from the daemon's
 * folder, and hand them to the parsers; keys then pass through a second step that derives the
 * public halves again and compares them. Each loader answers with a variant, so a missing file
 * stays distinct from one that failed to load. The savers run the other way, from record to pretty
 * JSON to the store. Nothing is kept between calls.
 */
#include "device/files.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/io_error.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::device {
namespace {

namespace json = common::json;

// Empty text is refused, which is what makes "uid:" without a number and a doubled or trailing
// hyphen in a sid fail in is_user_scope.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Wipes a plain byte buffer on every way out of the scope that holds it.
struct WipeOnExit {
  // A reference, not a copy: the guard has to be declared after the vector it names, so that it is
  // destroyed first and wipes memory that still exists.
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() { common::secure_zero(bytes.data(), bytes.size()); }
};

// The pretty writer's text in wiped memory: sized up front so that growing never leaves a copy of
// a private key in freed memory, then moved over and the plain text wiped.
template <class T>
common::SecretString pretty_secret(const T& record) {
  json::Writer w(json::Style::Pretty);
  w.buffer().reserve(1024);
  json::write_value(w, record);
  std::string& text = w.buffer();
  common::SecretString out(text);
  common::secure_zero(text.data(), text.size());
  return out;
}

std::string encode_key(std::span<const std::uint8_t> bytes) { return common::base64url_encode(bytes); }

// The encoder writes straight into the SecretString, so the private value's text never passes
// through an ordinary std::string.
common::SecretString encode_secret_key(std::span<const std::uint8_t> bytes) {
  common::SecretString out;
  common::base64url_encode(bytes, out);
  return out;
}

}  // namespace

// The private buffers are duplicated through their own copy(), so the result holds its own secrets
// and can outlive the source.
DeviceKeys DeviceKeys::copy() const {
  DeviceKeys out;
  out.signing_seed = signing_seed.copy();
  out.verifying_key = verifying_key;
  out.kx_private = kx_private.copy();
  out.kx_public = kx_public;
  out.created_at = created_at;
  return out;
}

// Writes version 1, the one version keys_from_file accepts, so a record made here can be read back
// into the same keys.
DeviceKeysFile DeviceKeys::to_file() const {
  DeviceKeysFile f;
  f.v = 1;
  f.sign.d = encode_secret_key(signing_seed.span());
  f.sign.x = encode_key(verifying_key);
  f.kx.d = encode_secret_key(kx_private.span());
  f.kx.x = encode_key(kx_public);
  f.created_at = created_at;
  return f;
}

// This is the shape that 16 bytes take in unpadded base32, the form in which the ids derived from
// the hardware are written.
bool is_device_id(std::string_view text) noexcept {
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

bool is_user_scope(std::string_view text) noexcept {
  if (text.starts_with("uid:")) {
    auto digits = text.substr(4);
    // Ten digits hold the largest 32-bit id, 4294967295. The length is checked and the value is
    // not compared with that limit.
    return digits.size() <= 10 && all_digits(digits);
  }
  if (text.starts_with("sid:S-1-")) {
    auto rest = text.substr(8);
    if (rest.empty()) return false;
    std::size_t start = 0;
    while (true) {
      // Takes one group per round: "5-21-7" gives "5", "21" and "7", and the group with no hyphen
      // after it ends the loop with true. "5-" fails because its last group is empty.
      auto end = rest.find('-', start);
      auto group = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!all_digits(group)) return false;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
  }
  return false;
}

// Upper-case digits are refused, so a hash has a single accepted spelling and can be compared as
// text.
bool is_hw_hash(std::string_view text) noexcept {
  return common::is_hex_text(text, 64, common::HexCase::lower);
}

std::optional<DevicePin> parse_pin(std::span<const std::uint8_t> bytes) {
  auto pin = json::read_document<DevicePin>(bytes);
  if (!pin) return std::nullopt;
  // Version and scope must agree in both directions: a scoped pin marked 1 is refused, and so is
  // an unscoped pin marked 2.
  if (pin->scope) {
    if (pin->v != 2 || !is_user_scope(*pin->scope)) return std::nullopt;
  } else if (pin->v != 1) {
    return std::nullopt;
  }
  // The machine id and the pin time are not checked here, so callers cannot assume any format for
  // them.
  if (!is_device_id(pin->device_id) || !is_hw_hash(pin->hw_hash)) return std::nullopt;
  return std::move(*pin);
}

json::Result<DeviceKeysFile> parse_keys_file(std::span<const std::uint8_t> bytes) {
  // Private keys: their reading errors reach the log, so they never quote a value.
  return json::read_document<DeviceKeysFile>(bytes, json::Bounds{.secret_input = true});
}

std::optional<std::string> keys_file_version(std::span<const std::uint8_t> bytes) {
  json::Reader r(bytes, json::Bounds{.secret_input = true});
  if (r.peek() != json::Token::Object || !r.begin_object()) return std::nullopt;
  std::optional<json::Number> v;
  while (true) {
    auto key = r.next_key();
    // The result has two layers: an outer failure means malformed input, while an inner empty
    // value means the object has ended.
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key != "v") {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    // A second "v" is refused instead of letting the first or the last one win.
    if (v || r.peek() != json::Token::Number) return std::nullopt;
    auto n = r.read_number();
    if (!n || n->kind == json::Number::Kind::Float) return std::nullopt;
    v = *n;
  }
  // The version counts only once the whole input has been walked, so {"v":2} gives "2" but the
  // same text cut off before its closing brace gives nothing.
  if (!r.finish() || !v) return std::nullopt;
  return v->kind == json::Number::Kind::Unsigned ? std::to_string(v->u) : std::to_string(v->i);
}

std::string encode_pin(const DevicePin& pin) { return json::write_document(pin, json::Style::Pretty); }

common::SecretString encode_keys_file(const DeviceKeysFile& record) { return pretty_secret(record); }

std::expected<common::SecretBuffer, std::string> decode_key_field(std::string_view text, std::string_view name) {
  std::string_view stripped = text;
  while (stripped.ends_with('=')) stripped.remove_suffix(1);
  common::SecretBuffer out;
  // The URL-safe form is tried on the stripped text, the standard form on the original, because
  // the latter needs its padding. For 32 bytes that is 43 characters against 44. If both fail, the
  // reported reason is the one from the standard decoder.
  if (!common::base64url_decode(stripped, out)) {
    if (auto standard = common::base64_decode(text, out); !standard) {
      return std::unexpected("device keys " + std::string(name) + ": not base64 (" +
                             std::string(common::to_string(standard.error())) + ")");
    }
  }
  if (out.size() != 32) {
    return std::unexpected("device keys " + std::string(name) + ": expected 32 bytes, got " +
                           std::to_string(out.size()));
  }
  return out;
}

// Both private values are decoded before any public key is looked at, so a record with several
// faults reports a bad private field first. The derived public keys go into the result, and the
// stored ones serve as a check on them.
std::expected<DeviceKeys, std::string> keys_from_file(const DeviceKeysFile& record) {
  if (record.v != 1) return std::unexpected("unsupported device keys version " + std::to_string(record.v));
  auto sign_d = decode_key_field(record.sign.d.view(), "sign.d");
  if (!sign_d) return std::unexpected(sign_d.error());
  auto kx_d = decode_key_field(record.kx.d.view(), "kx.d");
  if (!kx_d) return std::unexpected(kx_d.error());

  auto verifying = common::ed25519_public_from_seed(sign_d->span());
  if (!verifying) return std::unexpected("device keys sign.d: " + std::string(common::to_string(verifying.error())));
  const std::string mismatch = "device keys file is inconsistent (public key mismatch)";
  auto sign_x = decode_key_field(record.sign.x, "sign.x");
  if (!sign_x) return std::unexpected(sign_x.error());
  // The four-iterator form of std::equal compares lengths as well as bytes.
  if (!std::equal(sign_x->begin(), sign_x->end(), verifying->begin(), verifying->end()))
    return std::unexpected(mismatch);

  auto kx_public = common::x25519_public_from_private(kx_d->span());
  if (!kx_public) return std::unexpected("device keys kx.d: " + std::string(common::to_string(kx_public.error())));
  auto kx_x = decode_key_field(record.kx.x, "kx.x");
  if (!kx_x) return std::unexpected(kx_x.error());
  if (!std::equal(kx_x->begin(), kx_x->end(), kx_public->begin(), kx_public->end()))
    return std::unexpected(mismatch);

  DeviceKeys keys;
  keys.signing_seed = std::move(*sign_d);
  keys.verifying_key = *verifying;
  keys.kx_private = std::move(*kx_d);
  keys.kx_public = *kx_public;
  keys.created_at = record.created_at;
  return keys;
}

PinLoad load_pin(const std::filesystem::path& store_folder) {
  namespace ss = common::secret_store;
  auto outcome = ss::read(store_folder, kPinFile, kPinMaxBytes);
  if (std::holds_alternative<ss::Absent>(outcome)) return Absent{};
  if (auto* u = std::get_if<ss::Unreadable>(&outcome)) return Unreadable{std::move(u->text)};
  if (auto* i = std::get_if<ss::Invalid>(&outcome)) return Invalid{std::move(i->text)};
  // std::get throws on any other alternative, so the three outcomes above have to be handled
  // before this line.
  auto pin = parse_pin(std::get<ss::Payload>(outcome).bytes.span());
  if (!pin) return Invalid{"not a device pin"};
  return std::move(*pin);
}

// The pin is written without being checked. It must already meet the rules of parse_pin, or the
// next load_pin will answer Invalid.
common::secret_store::FileResult save_pin(const SecretStore& store, const DevicePin& pin) {
  const std::string bytes = encode_pin(pin);
  return common::secret_store::write(store, kPinFile, common::byte_view(bytes));
}

// Unlike load_pin, this folds unreadable and damaged files into one KeysFailure; the text alone
// tells them apart.
KeysLoad load_keys(const std::filesystem::path& store_folder) {
  namespace ss = common::secret_store;
  auto outcome = ss::read(store_folder, kKeysFile, kKeysMaxBytes);
  if (std::holds_alternative<ss::Absent>(outcome)) return Absent{};
  if (auto* u = std::get_if<ss::Unreadable>(&outcome)) return KeysFailure{std::move(u->text)};
  if (auto* i = std::get_if<ss::Invalid>(&outcome)) return KeysFailure{std::move(i->text)};
  auto record = parse_keys_file(std::get<ss::Payload>(outcome).bytes.span());
  if (!record) return KeysFailure{"device keys file is unreadable"};
  auto keys = keys_from_file(*record);
  if (!keys) return KeysFailure{std::move(keys.error())};
  return std::move(*keys);
}

common::secret_store::FileResult save_keys(const SecretStore& store, const DeviceKeysFile& record) {
  const common::SecretString bytes = encode_keys_file(record);
  return common::secret_store::write(store, kKeysFile, bytes.bytes());
}

PinLoad read_daemon_pin(const std::filesystem::path& daemon_folder) {
  const auto path = daemon_folder / kDaemonPinFile;
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) {
    // The open error by itself does not prove absence, since a dangling link on the way gives the
    // same one; is_absent looks at the path again.
    if (is_absent(path, fd.error())) return Absent{};
    // A folder opens but cannot be read: it is told as the read's failure, as it always was.
    if (fd.error() == std::errc::is_a_directory) {
      return Unreadable{"cannot read the daemon's device id: " + kind_text(fd.error())};
    }
    return Unreadable{"cannot open the daemon's device id: " + kind_text(fd.error())};
  }
  auto bytes = common::read_all(fd->get(), kPinMaxBytes);
  if (!bytes) {
    // Size is a matter of content, not of input or output, so an oversized file counts as Invalid
    // while other read errors are Unreadable.
    if (bytes.error() == common::FileError::too_large) return Invalid{"the daemon's device id file is too large"};
    return Unreadable{"cannot read the daemon's device id: " + kind_text(bytes.error())};
  }
  auto pin = parse_pin(*bytes);
  if (!pin) return Invalid{"the daemon's device id file is not a device pin"};
  return std::move(*pin);
}

DaemonKeysLoad read_daemon_keys(const std::filesystem::path& daemon_folder) {
  const auto path = daemon_folder / kDaemonKeysFile;
  const std::string shown = path.string();
  // No link is followed: a link planted here would hand this program someone else's keys.
  auto fd = common::open_read_nofollow(AT_FDCWD, path);
  if (!fd) {
    if (is_absent(path, fd.error())) return Absent{};
    return Unreadable{"cannot open " + shown + ": " + kind_text(fd.error())};
  }
  // The owner is taken from the open descriptor, not from the path, so the file that was checked
  // is the file that is read even if the name is replaced meanwhile.
  auto st = common::stat_fd(fd->get());
  if (!st) return Unreadable{"cannot open " + shown + ": " + kind_text(st.error())};
  if (st->st_uid != ::geteuid()) return Unreadable{"cannot open " + shown + ": owned by another user"};

  auto bytes = common::read_all(fd->get(), kKeysMaxBytes);
  if (!bytes) {
    if (bytes.error() == common::FileError::too_large) return Invalid{"keys.json is too large"};
    return Unreadable{"cannot read " + shown + ": " + kind_text(bytes.error())};
  }
  // Set up before the first return that follows a successful read, so the refusals below wipe the
  // private keys too.
  WipeOnExit wipe{*bytes};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing, and told as Unreadable and not Invalid: the keys may be good even
  // though their text cannot be carried over exactly.
  if (!common::is_valid_utf8(text))
    return Unreadable{"keys.json is not valid text, so the daemon could not keep an exact copy"};
  auto record = parse_keys_file(*bytes);
  if (!record) return Invalid{"keys.json is not the expected JSON shape"};
  auto keys = keys_from_file(*record);
  if (!keys) return Invalid{std::move(keys.error())};
  return std::move(*keys);
}

// An unreadable side hides damage on the other: Unreadable with Invalid gives PairUnreadable.
// Absent counts as fine, and so do two valid pins with different ids, since their contents are not
// compared here.
PinPairStatus pin_pair_status(const PinLoad& app, const PinLoad& daemon) {
  if (auto* u = std::get_if<Unreadable>(&app)) return PairUnreadable{u->text};
  if (auto* u = std::get_if<Unreadable>(&daemon)) return PairUnreadable{u->text};
  const bool app_damaged = std::holds_alternative<Invalid>(app);
  const bool daemon_damaged = std::holds_alternative<Invalid>(daemon);
  if (app_damaged || daemon_damaged) return PairDamaged{app_damaged, daemon_damaged};
  return PairFine{};
}

bool is_device_store_file(std::string_view name) {
  // The leading dot is required for temporaries: ".keys.bin.tmp-1" matches, "keys.bin.tmp-1" does
  // not.
  return name.ends_with(".bin") || (name.starts_with('.') && name.find(".bin.tmp-") != std::string_view::npos);
}

bool is_absent(const std::filesystem::path& path, const std::error_code& open_error) {
  struct stat st{};
  // lstat does not follow links, so a dangling link at the path itself counts as present.
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (open_error != std::errc::no_such_file_or_directory) return false;
  // Climbs to the nearest ancestor that exists. For /a/b/keys.json with b missing, /a/b fails with
  // ENOENT and is no link, then /a decides: true if it is a directory.
  for (auto ancestor = path.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    if (::stat(ancestor.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // errno has to be read here, before the lstat below can overwrite it.
    if (errno != ENOENT) return false;
    if (::lstat(ancestor.c_str(), &st) == 0) return false;  // a link that points nowhere
    // The root is its own parent, so without this stop the climb would never end.
    if (ancestor == ancestor.parent_path()) break;
  }
  // Also reached when a relative path runs out of parents, as a bare "keys.json" does at once.
  return true;
}

std::string now_rfc3339(const common::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  // The fraction is dropped: 1740821400.9 seconds becomes 2025-03-01T09:30:00Z.
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) seconds = 0;
  auto text = common::format_rfc3339_unix_seconds(seconds);
  // A time the formatter cannot express is still recorded, as a plain count of seconds.
  return text ? *text : std::to_string(seconds);
}

std::string kind_text(const std::error_code& error) {
  // Only these two categories carry errno values. A number from another category would be mapped
  // to an unrelated kind, so its own message is used.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return bridge::IoError::bare(bridge::kind_from_errno(error.value())).text();
  return error.message();
}

}  // namespace zelk::desktop::device
