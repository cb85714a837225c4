// The vault store's secret backend over the desktop Secret Service on the session bus, reached
// through libsecret. Every call connects afresh and opens an encrypted transfer session
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"); a service that only offers the plain session is
// treated as unavailable, so the vault key never crosses the bus in the clear. Nothing here ever
// raises a prompt: a locked item or collection is reported as locked, and any prompt the service
// asks for is refused.
#pragma once

#include "sync_vault/store.hpp"

namespace zelk::desktop::sync_vault {

inline constexpr std::string_view kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::string_view kContentType = "application/octet-stream";

class SecretServiceBackend final : public SecretBackend {
 public:
  SecretLoad load(std::string_view service, std::string_view account) override;
  std::expected<void, VaultErrorKind> store(std::string_view service, std::string_view account, std::string_view label,
                                            std::span<const std::uint8_t> secret) override;
};

}  // namespace zelk::desktop::sync_vault
