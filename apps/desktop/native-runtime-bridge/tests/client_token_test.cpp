/*
 * Checks how the client reads its token and how its waiting helpers stop. A token is 64 lower-case
 * hex digits with at most one line feed after them, and other input gets one fixed error. The
 * helpers report a passed deadline and a cancel flag as the same timeout.
 */
#include "core/client/runtime_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zelk/common/secret.hpp"

namespace zelk::bridge::client {
namespace {

TEST(ClientToken, OnlySixtyFourLowerHexDigitsAndOneOptionalLineFeed) {
  const std::string hex(64, 'a');
  auto accepted = [](const std::string& text) { return exact_token(common::byte_view(text)).has_value(); };
  EXPECT_TRUE(accepted(hex));
  EXPECT_TRUE(accepted(hex + "\n"));
  // The line feed is accepted but is not part of the token.
  EXPECT_EQ(exact_token(common::byte_view(hex + "\n"))->view(), hex);
  for (const auto& refused : {hex + "\r\n", hex + "\n\n", std::string(64, 'A'), std::string(63, 'a'),
                              std::string(65, 'a'), std::string(63, 'a') + "g", hex + std::string(65, '\n'),
                              std::string(129, 'a'), std::string()}) {
    SCOPED_TRACE(refused.size());
    auto token = exact_token(common::byte_view(refused));
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().is(ErrorKind::PermissionDenied, "runtime unavailable"));
  }
}

TEST(ClientTick, CancelOrDeadlineIsOperationUnavailable) {
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(tick(Deadline::after(std::chrono::seconds(1)), cancel));
  EXPECT_TRUE(tick(Deadline::after(std::chrono::milliseconds(-1)), cancel).error().is(ErrorKind::TimedOut,
                                                                                      kOperationUnavailable));
  cancel.store(true);
  // The deadline is still a second away, so the error can only come from the flag.
  EXPECT_TRUE(pause(Deadline::after(std::chrono::seconds(1)), cancel).error().is(ErrorKind::TimedOut,
                                                                                 kOperationUnavailable));
}

}  // namespace
}  // namespace zelk::bridge::client
