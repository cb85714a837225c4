// The daemon's error code read out of a refused permitted request.
#include "core/client/desktop_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::bridge::client {
namespace {

RequestError failure(std::uint16_t status, std::string_view body) {
  return RequestError(HttpFailure{std::vector<std::uint8_t>(body.begin(), body.end()), status});
}

TEST(HttpFailureCode, TheCodeIsTakenOnlyInItsOwnForm) {
  struct Case {
    std::uint16_t status;
    std::string body;
    // Nothing means that the body held no usable code. An empty string is a code of its own, as
    // the third row shows.
    std::optional<std::string> code;
  };
  // A code is taken from a JSON object with nothing but white space around it. Upper case, a
  // space, a number in place of a string and 65 characters are refused; 64 is the longest that
  // passes.
  const std::vector<Case> cases = {
      {409, R"({"error":"auth.native.busy"})", "auth.native.busy"},
      {409, " {\"error\":\"device.kx_conflict\",\"message\":\"other key\"}\n", "device.kx_conflict"},
      {403, R"({"error":""})", ""},
      {409, R"({"error":"Busy"})", std::nullopt},
      {409, R"({"error":42})", std::nullopt},
      {409, R"({"error":"a b"})", std::nullopt},
      {409, R"({"error":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {409, R"({"error":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
      {500, "", std::nullopt},
      {500, "not json", std::nullopt},
      {409, R"({"error":"auth.native.busy"} trailing)", std::nullopt},
      {409, R"(["auth.native.busy"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // A body without a usable code is not an error: the status still comes back, with the code
    // left empty.
    auto read = http_failure_code(failure(c.status, c.body));
    ASSERT_TRUE(read) << c.body;
    EXPECT_EQ(read->status, c.status) << c.body;
    EXPECT_EQ(read->code, c.code) << c.body;
  }
  // An error that did not come from an HTTP reply has no status to give, so the result itself is
  // empty.
  EXPECT_FALSE(http_failure_code(RequestError(IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"))));
}

}  // namespace
}  // namespace zelk::bridge::client
