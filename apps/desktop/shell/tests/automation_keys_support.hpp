// Valid automation key records and credential files for the automation key tests, each built to
// pass every rule, so that a test changes one thing and shows that one rule refusing it.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <expected>
#include <string>

#include "automation_keys/credential_files.hpp"
#include "automation_keys/key_material.hpp"
#include "automation_keys/records.hpp"
#include "automation_keys/runner.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/time_format.hpp"

namespace zelk::desktop::automation_keys::testing {

inline constexpr std::string_view kKeyId = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90";
inline constexpr std::string_view kUser = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kWorkspace = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr std::string_view kOtherWorkspace = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
inline constexpr std::string_view kDevice = "ABCDEFGHIJKLMNOPQRSTUVWX23";

// 32 bytes from `seed`, in the key's text form.
inline std::string secret_part(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return common::base64url_encode(bytes);
}

inline std::string key_text(std::string_view id = kKeyId, std::uint8_t seed = 7) {
  return std::string(KEY_TEXT_PREFIX) + std::string(id) + "_" + secret_part(seed);
}

inline std::string sign_pub(std::uint8_t seed = 3) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return common::base64_encode(bytes);
}

inline Context context(std::string_view workspace = kWorkspace) {
  return Context{std::string(kUser), std::string(workspace), std::string(kDevice), sign_pub()};
}

inline KeyMetadata key_record(std::string_view id = kKeyId, std::uint32_t lifetime = 3600) {
  KeyMetadata key;
  key.id = std::string(id);
  key.workspace_id = std::string(kWorkspace);
  key.delegated_user_id = std::string(kUser);
  key.device_id = std::string(kDevice);
  key.name = "CI runner";
  key.scopes = {Scope::profiles_run, Scope::status_read};
  key.role_ceiling = RoleCeiling::operator_;
  key.created_at = "2025-01-01T00:00:00Z";
  key.expires_at = *common::format_rfc3339_unix_seconds(1735689600 + lifetime);
  key.status = KeyStatus::active;
  return key;
}

inline CredentialFile credential(std::string_view id = kKeyId, std::uint32_t lifetime = 3600) {
  CredentialFile file;
  file.schema = std::string(CREDENTIAL_SCHEMA);
  file.expected = context();
  file.create.id = std::string(id);
  file.create.credential = common::SecretString(key_text(id));
  file.create.name = "CI runner";
  file.create.scopes = {Scope::status_read, Scope::profiles_run};
  file.create.lifetime_seconds = lifetime;
  file.phase = Phase::pending;
  return file;
}

// The error code of a result, or "" for a success.
template <class T>
std::string_view code_of(const std::expected<T, std::string_view>& result) {
  return result ? std::string_view() : result.error();
}

inline std::string text_of(const common::SecretBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The signed-in identity, changed by the test; a hook can act at the n-th `is_loaded` (the first
// question of every snapshot check), so that a change lands between a request's two checks.
class TestAccount final : public SignedInAccount {
 public:
  bool is_loaded() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++loaded_calls_;
      if (hook_at_ == loaded_calls_) hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  std::optional<IdentityRevision> identity() const override {
    std::lock_guard lock(mutex_);
    return identity_ ? std::optional<IdentityRevision>(IdentityRevision{*identity_, revision_}) : std::nullopt;
  }
  void set(std::optional<Context> identity, bool bump = true) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
    if (bump) ++revision_;
  }
  void set_loaded(bool loaded) {
    std::lock_guard lock(mutex_);
    loaded_ = loaded;
  }
  // Runs `hook` at the n-th is_loaded from now on.
  void at_check(int n, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_at_ = loaded_calls_ + n;
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Context> identity_ = context();
  std::uint64_t revision_ = 1;
  bool loaded_ = true;
  mutable int loaded_calls_ = 0;
  int hook_at_ = -1;
  std::function<void()> hook_;
};

}  // namespace zelk::desktop::automation_keys::testing
