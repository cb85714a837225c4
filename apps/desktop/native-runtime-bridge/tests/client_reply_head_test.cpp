/*
 * Feeds whole HTTP reply heads to parse_head and checks what it takes from them. Two tables drive
 * it: accepted heads must give their status and body length, and refused ones must all end in the
 * same "runtime unavailable" error, whichever rule they break. The heads are put together by one
 * helper from a status line and header lines, mostly a good pair with one thing changed.
 */
#include "core/client/reply_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::bridge::client {
namespace {

// Each header line has to bring its own line ending; the last one added here makes the empty line
// that closes the head.
std::string head(std::string_view status_line, std::string_view headers) {
  return std::string(status_line) + "\r\n" + std::string(headers) + "\r\n";
}
constexpr std::string_view kOk = "HTTP/1.1 200 OK";
constexpr std::string_view kJson = "Content-Type: application/json\r\nContent-Length: 2\r\n";

TEST(ClientReplyHead, AcceptedForms) {
  struct Case {
    std::string text;
    std::uint16_t status;
    std::size_t length;
  };
  // Header names match in any case and spaces around a value are dropped. A length of 65536 is the
  // largest accepted, and unrelated headers and keep-alive may be present.
  for (const auto& c : {
           Case{head(kOk, kJson), 200, 2},
           Case{head("HTTP/1.1 202 ", kJson), 202, 2},  // empty reason
           Case{head("HTTP/1.1 503 Service Unavailable", "content-length: 0\r\nCONTENT-TYPE:  application/json  \r\n"),
                503, 0},
           Case{head(kOk, "Content-Type: application/json; charset=utf-8\r\nContent-Length: 65536\r\nX-Other: a\r\n"
                          "Connection: keep-alive\r\n"),
                200, 65536},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_head(c.text);
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->body_length, c.length);
  }
}

TEST(ClientReplyHead, EveryBrokenRuleIsRefused) {
  // Several rows sit right beside an accepted form: 65537 is one over the limit, and the charset
  // is refused without the space before it. The longest length does not fit in 64 bits, so it must
  // not wrap round to a small number.
  for (const auto& text : {
           head("HTTP/1.0 200 OK", kJson),
           head("HTTP/1.1 200", kJson),  // no space after the code
           head("HTTP/1.1 2x0 OK", kJson),
           head("HTTP/1.1 70000 OK", kJson),
           head(kOk, std::string(kJson) + "Transfer-Encoding: identity\r\n"),
           head(kOk, std::string(kJson) + "Location: /elsewhere\r\n"),
           head(kOk, std::string(kJson) + "Connection: ClOsE\r\n"),
           head(kOk, std::string(kJson) + "content-length: 2\r\n"),  // twice, even of one value
           head(kOk, std::string(kJson) + "X-Twice: 1\r\nx-twice: 1\r\n"),
           head(kOk, "Content-Type: application/json\r\n"),  // no length
           head(kOk, "Content-Type: application/json\r\nContent-Length: +2\r\n"),
           head(kOk, "Content-Type: application/json\r\nContent-Length: 65537\r\n"),
           head(kOk, "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n"),
           head(kOk, "Content-Length: 2\r\n"),  // no content type
           head(kOk, "Content-Type: application/json;charset=utf-8\r\nContent-Length: 2\r\n"),
           head(kOk, "Content-Type: Application/JSON\r\nContent-Length: 2\r\n"),
           head(kOk, std::string(kJson) + "no colon here\r\n"),
           head(kOk, std::string(kJson) + "X-Bad: \xff\r\n"),
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_head(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(ErrorKind::PermissionDenied, "runtime unavailable"));
  }
}

}  // namespace
}  // namespace zelk::bridge::client
