// The shape of a sync recovery code: 13 groups of four upper-case base32 characters joined by
// "-", decoding to exactly 32 bytes, and the making of a new one from the system's secure random
// source. The check keeps nothing and wipes what it decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view NOT_A_RECOVERY_CODE = "the selected file does not contain a canonical Zelk recovery code";

inline constexpr std::string_view NO_RANDOM_FOR_CODE = "the operating system could not generate a recovery code";

std::expected<void, std::string> check_recovery_code(std::string_view text);
// 32 random bytes as a canonical code.
std::expected<common::SecretString, std::string> generate_recovery_code(
    common::RandomSource& random = common::system_random());
// The canonical text of 32 bytes.
common::SecretString recovery_code_of(std::span<const std::uint8_t, 32> bytes);

}  // namespace zelk::desktop::native_sync
