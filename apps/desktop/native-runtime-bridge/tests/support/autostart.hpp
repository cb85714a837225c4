// What the autostart tests share: the install id their units are named by and the check of the
// module's one refusal.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/autostart/unit_file.hpp"

namespace zelk::test {

inline constexpr std::string_view kTestInstallId = "0d5b8c6e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";

inline void expect_binding_refusal(const bridge::IoError& e) {
  EXPECT_TRUE(e.is(bridge::ErrorKind::InvalidData, bridge::autostart::kBindingRefusal)) << e.debug();
}

}  // namespace zelk::test
