// The head of a daemon's reply as the verified runtime client accepts it: "HTTP/1.1", a decimal
// status, every header once, a Content-Length of at most 64 KiB, a JSON content type, and no
// Location, Transfer-Encoding or "Connection: close". Anything else is "runtime unavailable",
// which says nothing about which rule was broken. A pure function over the head's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors/io_error.hpp"

namespace zelk::bridge::client {

inline constexpr std::size_t kMaxResponseHead = 8192;
inline constexpr std::size_t kMaxResponseBody = 65536;

struct ResponseHead {
  std::uint16_t status = 0;
  std::size_t body_length = 0;
};

// `head` runs from the status line up to and including the blank line that ends it.
IoResult<ResponseHead> parse_head(std::string_view head);

}  // namespace zelk::bridge::client
