// The record of one browser sign-in attempt, `signin.bin` in the device store: the cloud
// transaction once created, the ids that make every cloud call of the attempt idempotent, the
// polling deadline and the redeem calls spent, so that a restart resumes the attempt at the same
// step with the same ids. The record is read strictly (an unknown or repeated key, a wrong type or
// a value that breaks its wire rule makes the whole file unreadable) and written atomically
// through the secret store writer. Every text of it is held in wiped storage. This module also
// holds the small text checks the sign-in applies to values it did not read from a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/wire_values.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::signin {

inline constexpr std::string_view kLogTarget = "zelk_desktop_lib::signin";
inline constexpr std::string_view kSigninFile = "signin.bin";
// The most a sign-in attempt record may take; a larger file is not one.
inline constexpr std::size_t kSigninFileMaxBytes = 1 << 20;
// The polling phase lasts this long from the attempt's start.
inline constexpr std::int64_t kPollWindowMs = 900'000;

enum class SigninStep : std::uint8_t { create = 0, wait = 1, redeem = 2 };
std::string_view step_text(SigninStep step) noexcept;

namespace rules {
struct Step {
  static bool accepts(std::string_view t) noexcept { return t == "create" || t == "wait" || t == "redeem"; }
};
}  // namespace rules
using StepText = cloud::WireText<rules::Step>;

struct Transaction {
  cloud::WireUuid transaction_id;
  cloud::WireKey32 transaction_code;
  cloud::UserCode user_code;
  cloud::AnyText expires_at;

  [[nodiscard]] Transaction copy() const;
  static constexpr std::string_view json_name = "Transaction";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &Transaction::transaction_id),
                      json::field("transaction_code", &Transaction::transaction_code),
                      json::field("user_code", &Transaction::user_code),
                      json::field("expires_at", &Transaction::expires_at)};
  }
};

struct SigninFile {
  std::uint8_t v = 1;
  cloud::WireUuid request_id;
  cloud::WireUuid redemption_id;
  cloud::WireUuid install_id;
  StepText step{"create"};
  std::int64_t started_ms = 0;
  std::int64_t deadline_ms = 0;
  std::optional<Transaction> transaction;
  std::optional<std::int64_t> approved_ms;
  std::uint32_t redeem_attempts = 0;

  [[nodiscard]] SigninStep current_step() const noexcept;
  void set_step(SigninStep s) { step = StepText(step_text(s)); }
  [[nodiscard]] SigninFile copy() const;

  static constexpr std::string_view json_name = "SigninFile";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &SigninFile::v),
                      json::field("request_id", &SigninFile::request_id),
                      json::field("redemption_id", &SigninFile::redemption_id),
                      json::field("install_id", &SigninFile::install_id),
                      json::field("step", &SigninFile::step),
                      json::field("started_ms", &SigninFile::started_ms),
                      json::field("deadline_ms", &SigninFile::deadline_ms),
                      json::field("transaction", &SigninFile::transaction, json::Optional | json::Nullable),
                      json::field("approved_ms", &SigninFile::approved_ms, json::Optional | json::Nullable),
                      json::field("redeem_attempts", &SigninFile::redeem_attempts)};
  }

  struct Absent {};
  struct Unreadable {
    std::string text;
  };
  using ReadResult = std::variant<Absent, SigninFile, Unreadable>;

  // Absent when there is no file; unreadable for any read error, a file that is not a secret
  // store record, or a payload that breaks a rule. The payload bytes are wiped after parsing.
  static ReadResult read(const std::filesystem::path& store_folder);
  // Replaces `signin.bin` atomically; false when the write failed (the old file then stays).
  [[nodiscard]] bool write(const common::secret_store::SecretStore& store) const;
  // The compact JSON of the record, in wiped storage.
  [[nodiscard]] common::SecretString encode() const;
};

// Deletes `signin.bin`; false when it could not be removed (absent counts as removed).
bool remove_signin_file(const common::secret_store::SecretStore& store);

// A lowercase UUID version 4 from the system's secure random source; none when it fails.
std::optional<std::string> new_uuid_v4();

// Copies of a text that pass one rule; none (the copy wiped) otherwise.
std::optional<std::string> parse_uuid_v4(std::string_view text);
std::optional<std::string> check_device_id(std::string_view text);
std::optional<std::string> parse_hex64(std::string_view text);
std::optional<std::string> parse_app_version(std::string_view text);

}  // namespace zelk::desktop::signin
