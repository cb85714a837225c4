// Known device records for the device identity tests: key pairs from the RFC 8032 and RFC 7748
// test vectors (so every encoded value can be checked against published numbers) and pins made
// of fixed, valid texts.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "device/files.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::device::test_device {

inline constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kOtherDeviceId = "ZYXWVUTSRQPONMLKJIHGFEDCBA";
inline constexpr std::string_view kHwHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view kEd25519SeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kX25519PrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view kX25519PublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto b = common::hex_decode(hex);
  if (!b) throw std::runtime_error("bad hex in a test vector");
  return *b;
}

// Set 1: RFC 8032 test 1 and Alice of RFC 7748; set 2: RFC 8032 test 2 and Bob.
inline DeviceKeysFile keys_record(int set = 1) {
  const auto seed = unhex(set == 1 ? kEd25519SeedHex
                                   : "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto kx = unhex(set == 1 ? kX25519PrivateHex
                                 : "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  DeviceKeysFile f;
  f.v = 1;
  f.sign.d = common::SecretString(common::base64url_encode(seed));
  f.sign.x = common::base64url_encode(*common::ed25519_public_from_seed(seed));
  f.kx.d = common::SecretString(common::base64url_encode(kx));
  f.kx.x = common::base64url_encode(*common::x25519_public_from_private(kx));
  f.created_at = "2025-03-01T09:30:00Z";
  return f;
}

inline DevicePin pin(std::uint8_t v, std::string_view device_id = kDeviceId, std::string machine_id = "0123abcd",
                     std::optional<std::string> scope = std::nullopt) {
  if (v == 2 && !scope) scope = "uid:" + std::to_string(::getuid());
  return DevicePin{v, std::string(device_id), std::string(kHwHash), std::move(machine_id), "2025-03-01T09:30:00Z",
                   std::move(scope)};
}

}  // namespace zelk::desktop::device::test_device
