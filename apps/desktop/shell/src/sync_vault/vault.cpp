#include "sync_vault/vault.hpp"

#include <cstring>

#include "zelk/common/encoding.hpp"

namespace zelk::desktop::sync_vault {

std::string_view reason_for(VaultErrorKind kind) noexcept {
  switch (kind) {
    case VaultErrorKind::unavailable: return kVaultUnavailable;
    case VaultErrorKind::locked: return kVaultLocked;
    case VaultErrorKind::corrupt: return kVaultCorrupt;
    case VaultErrorKind::inaccessible: return kVaultInaccessible;
  }
  return kVaultUnavailable;
}

SyncVault::SyncVault(std::unique_ptr<VaultStore> store, std::unique_ptr<RandomSource> random)
    : store_(std::move(store)), random_(std::move(random)) {}

// The key buffer wipes itself when the state goes.
SyncVault::~SyncVault() = default;

bool SyncVault::publish_failure(std::uint64_t epoch, std::string_view reason) {
  auto guard = lock_.lock();
  // An unload or the user's lock came in while the store was asked: theirs is the state now.
  if (epoch != state_.epoch) return false;
  state_.key.reset();
  state_.reason = std::string(reason);
  state_.locked = true;
  return false;
}

bool SyncVault::publish_key(std::uint64_t epoch, std::span<const std::uint8_t> key) {
  auto guard = lock_.lock();
  if (epoch != state_.epoch) return state_.key.has_value();
  state_.key.emplace(key);  // an old key, if any, is wiped as it is replaced
  state_.reason.reset();
  state_.locked = false;
  return true;
}

bool SyncVault::ensure_loaded() {
  // Loads wait for each other here, never under the state lock, which the account status takes
  // inside the session state lock.
  std::lock_guard one_load(load_lock_);
  std::uint64_t epoch = 0;
  {
    auto guard = lock_.lock();
    if (state_.key) return true;
    if (!state_.load_allowed) {
      state_.reason = std::string(kVaultLockedByUser);
      state_.locked = true;
      return false;
    }
    epoch = state_.epoch;
  }
  auto loaded = store_->load();
  if (auto* e = std::get_if<VaultError>(&loaded)) return publish_failure(epoch, reason_for(e->kind));
  if (auto* r = std::get_if<VaultRecord>(&loaded)) {
    if (!is_vault_record(r->bytes.span())) return publish_failure(epoch, kVaultCorrupt);
    return publish_key(epoch, r->bytes.span().subspan(kRecordMagic.size()));
  }
  // Absent: a new key, stored unless another process stored one first.
  auto fresh = random_->fill32();
  if (!fresh) return publish_failure(epoch, reason_for(fresh.error()));
  common::SecretBuffer record(common::byte_view(kRecordMagic));
  record.append(*fresh);
  common::secure_zero(fresh->data(), fresh->size());
  auto created = store_->load_or_create(record.span());
  if (auto* e = std::get_if<VaultError>(&created)) return publish_failure(epoch, reason_for(e->kind));
  if (auto* existing = std::get_if<VaultExisting>(&created)) {
    if (!is_vault_record(existing->bytes.span())) return publish_failure(epoch, kVaultCorrupt);
    return publish_key(epoch, existing->bytes.span().subspan(kRecordMagic.size()));
  }
  return publish_key(epoch, record.span().subspan(kRecordMagic.size()));
}

void SyncVault::unload() {
  auto guard = lock_.lock();
  state_.key.reset();
  state_.reason = std::string(kVaultNotLoaded);
  state_.locked = true;
  ++state_.epoch;
}

VaultState SyncVault::state() const {
  auto guard = lock_.lock();
  return VaultState{state_.locked, state_.reason};
}

void SyncVault::lock_by_user() {
  auto guard = lock_.lock();
  state_.key.reset();
  state_.load_allowed = false;
  state_.reason = std::string(kVaultLockedByUser);
  state_.locked = true;
  ++state_.epoch;
}

void SyncVault::allow_loading() {
  auto guard = lock_.lock();
  state_.load_allowed = true;
  if (!state_.key) {
    state_.reason = std::string(kVaultNotLoaded);
    state_.locked = true;
  }
}

std::optional<common::SecretString> SyncVault::key_base64() const {
  auto guard = lock_.lock();
  if (!state_.key) return std::nullopt;
  common::SecretString text;
  common::base64_encode(state_.key->span(), text);
  return text;
}

}  // namespace zelk::desktop::sync_vault
