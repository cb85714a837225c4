// The shape of a sync recovery code: 13 groups of four upper-case base32 characters joined by
// "-", decoding to exactly 32 bytes. The check keeps nothing and wipes what it decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelk::desktop::native_sync {

inline constexpr std::string_view NOT_A_RECOVERY_CODE = "the selected file does not contain a canonical Zelk recovery code";

std::expected<void, std::string> check_recovery_code(std::string_view text);

}  // namespace zelk::desktop::native_sync
