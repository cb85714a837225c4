// The device key and device pin files: this computer's device keys (an Ed25519 signing pair and an
// X25519 key-agreement pair, `keys.bin`) and its saved device id (`identity.bin`), both secret store
// files in the device store folder, and the daemon's plain JSON copies (`keys.json`,
// `identity.json`) in the daemon device folder. This module owns the two records, their strict
// reading and validation, their pretty JSON form, the loaders and savers of the desktop's files,
// the bounded readers of the daemon's files, and the small shared checks (device id and OS-user
// scope shapes, the absent-file test, the current time as text). It also declares the validated
// in-memory keys (`DeviceKeys`) and the established identity (`DeviceIdentity`) that the rest of the
// program signs and registers with.
//
// It decides nothing about which pin or keys to keep (the identity establishment does), never
// writes the daemon's files, and never logs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>

#include "zelk/common/clock.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::device {

using common::secret_store::SecretStore;

inline constexpr std::string_view kPinFile = "identity.bin";
inline constexpr std::string_view kKeysFile = "keys.bin";
inline constexpr std::string_view kDaemonPinFile = "identity.json";
inline constexpr std::string_view kDaemonKeysFile = "keys.json";
// The most a device pin and a device key record may take, in `identity.bin` and `keys.bin` as in
// the daemon's copies; a larger file is not one.
inline constexpr std::size_t kPinMaxBytes = 16384;
inline constexpr std::size_t kKeysMaxBytes = 65536;

// One key pair as stored: `d` the 32-byte private value, `x` the 32-byte public key, each written
// as unpadded base64url.
struct KeyPairFile {
  common::SecretString d;
  std::string x;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr std::string_view json_name = "KeyPairFile";
  static constexpr auto json_fields() {
    return std::tuple{common::json::field("d", &KeyPairFile::d), common::json::field("x", &KeyPairFile::x)};
  }
};

// The record of `keys.bin` and of the daemon's `keys.json`.
struct DeviceKeysFile {
  std::uint8_t v = 0;
  KeyPairFile sign;
  KeyPairFile kx;
  std::string created_at;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr std::string_view json_name = "DeviceKeysFile";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &DeviceKeysFile::v), json::field("sign", &DeviceKeysFile::sign),
                      json::field("kx", &DeviceKeysFile::kx), json::field("created_at", &DeviceKeysFile::created_at)};
  }
};

// The saved device id: `v` 1 is machine-wide (no scope), `v` 2 belongs to one OS user (`scope`).
struct DevicePin {
  std::uint8_t v = 0;
  std::string device_id;
  std::string hw_hash;
  std::string machine_id;
  std::string pinned_at;
  std::optional<std::string> scope;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr std::string_view json_name = "DevicePin";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &DevicePin::v), json::field("device_id", &DevicePin::device_id),
                      json::field("hw_hash", &DevicePin::hw_hash), json::field("machine_id", &DevicePin::machine_id),
                      json::field("pinned_at", &DevicePin::pinned_at),
                      json::field("scope", &DevicePin::scope, json::Optional | json::Nullable | json::SkipIfNone)};
  }
  bool operator==(const DevicePin&) const = default;
};

// Validated device keys. The private values are wiped when the keys are dropped.
struct DeviceKeys {
  common::SecretBuffer signing_seed;  // the 32-byte Ed25519 seed
  common::Ed25519PublicKey verifying_key{};
  common::SecretBuffer kx_private;  // the 32-byte X25519 private key
  common::X25519PublicKey kx_public{};
  std::string created_at;

  [[nodiscard]] DeviceKeys copy() const;
  // The record that stores these keys (every value as unpadded base64url).
  [[nodiscard]] DeviceKeysFile to_file() const;
};

// This computer's established device identity: the fingerprint text of this start (empty when the
// readings give none and a saved pin was kept), the hardware hash, the device id and its keys.
struct DeviceIdentity {
  std::string text;
  std::string hw_hash;
  std::string device_id;
  DeviceKeys keys;
};

// Load outcomes. Unreadable is an input/output problem; Invalid a damaged or foreign file.
struct Absent {};
struct Unreadable {
  std::string text;
};
struct Invalid {
  std::string text;
};
struct KeysFailure {
  std::string text;
};
using PinLoad = std::variant<Absent, Unreadable, Invalid, DevicePin>;
using KeysLoad = std::variant<Absent, KeysFailure, DeviceKeys>;
using DaemonKeysLoad = std::variant<Absent, Unreadable, Invalid, DeviceKeys>;

// Exactly 26 characters of A-Z and 2-7.
bool is_device_id(std::string_view text) noexcept;
// "uid:" and 1 to 10 decimal digits, or "sid:S-1-" and hyphen-separated groups of digits.
bool is_user_scope(std::string_view text) noexcept;
// Exactly 64 characters 0-9 and a-f.
bool is_hw_hash(std::string_view text) noexcept;

// Reads a pin (object or 6-element array) and checks its rules; nothing when it breaks one.
std::optional<DevicePin> parse_pin(std::span<const std::uint8_t> bytes);
// Reads the keys record (object or 4-element array) without validating the keys.
common::json::Result<DeviceKeysFile> parse_keys_file(std::span<const std::uint8_t> bytes);
// The record version a payload names: the decimal integer `v` of a well-formed JSON object (once,
// no fraction or exponent), whatever its other members; none for anything else.
std::optional<std::string> keys_file_version(std::span<const std::uint8_t> bytes);

// Two-space pretty JSON, no trailing line break; `scope` only when present.
std::string encode_pin(const DevicePin& pin);
// The same form for the keys record, in wiped memory.
common::SecretString encode_keys_file(const DeviceKeysFile& record);

// One 32-byte value of a key file: unpadded base64url (trailing "=" tolerated) or padded standard
// base64. Failures: "device keys {name}: not base64 ({why})", "device keys {name}: expected 32
// bytes, got {n}".
std::expected<common::SecretBuffer, std::string> decode_key_field(std::string_view text, std::string_view name);
// Checks the version and that each public key belongs to its private key. Failures:
// "unsupported device keys version {v}", the field texts above, "device keys file is inconsistent
// (public key mismatch)".
std::expected<DeviceKeys, std::string> keys_from_file(const DeviceKeysFile& record);

// `identity.bin` of the device store folder.
PinLoad load_pin(const std::filesystem::path& store_folder);
common::secret_store::FileResult save_pin(const SecretStore& store, const DevicePin& pin);
// `keys.bin` of the device store folder; a payload that is no keys record is "device keys file is
// unreadable".
KeysLoad load_keys(const std::filesystem::path& store_folder);
// Encodes the record and writes it as `keys.bin`; the encoded bytes are wiped.
common::secret_store::FileResult save_keys(const SecretStore& store, const DeviceKeysFile& record);

// The daemon's `identity.json` (at most 16384 bytes).
PinLoad read_daemon_pin(const std::filesystem::path& daemon_folder);
// The daemon's `keys.json` (at most 65536 bytes, UTF-8). It holds private keys, so it is opened
// without following a link and must belong to this user.
DaemonKeysLoad read_daemon_keys(const std::filesystem::path& daemon_folder);

// What the two pin loads say together: either unreadable (the app's text first), else which is
// damaged, else nothing wrong.
struct PairUnreadable {
  std::string text;
};
struct PairDamaged {
  bool app = false;
  bool daemon = false;
};
struct PairFine {};
using PinPairStatus = std::variant<PairUnreadable, PairDamaged, PairFine>;
PinPairStatus pin_pair_status(const PinLoad& app, const PinLoad& daemon);

// True only when the file and the missing part of its path are plainly missing below a real
// directory (no dangling link on the way), given the error of opening it.
bool is_absent(const std::filesystem::path& path, const std::error_code& open_error);

// The wall clock as whole seconds in RFC 3339 ("2025-03-01T09:30:00Z"); 0 before the epoch.
std::string now_rfc3339(const common::WallClock& clock = common::system_wall_clock());

// Whether a name in a device folder is one of the app's own device store files: every secret store
// file of the app is named "….bin", and so are the temporaries its writes leave
// (".{name}.bin.tmp-…"). The daemon's files (`identity.json`, `keys.json`) never are.
bool is_device_store_file(std::string_view name);

// The short description of an operating-system error's kind ("permission denied").
std::string kind_text(const std::error_code& error);

}  // namespace zelk::desktop::device
