/*
 * Splits the head into CRLF lines, takes the status from the first, then reads the header lines in
 * one pass that gathers the length and the content type. A forbidden or repeated header ends the
 * pass at once, while a missing length or a wrong type is noticed only after the last line.
 */
#include "core/client/reply_head.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/control/channel.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::client {
namespace {

using control::runtime_unavailable;

std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Guards `from_chars`: empty text is refused here, and so is a sign or a blank anywhere in a
// number.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

IoResult<ResponseHead> parse_head(std::string_view head) {
  if (!common::is_valid_utf8(head)) return fail(runtime_unavailable());
  std::vector<std::string_view> lines;
  // A head ending in a blank line leaves empty entries at the tail: "HTTP/1.1 200 OK", one header
  // and the blank line give four lines, the last two empty. The header loop skips them.
  for (std::size_t start = 0; start <= head.size();) {
    auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  if (lines.empty() || !lines[0].starts_with("HTTP/1.1 ")) return fail(runtime_unavailable());
  auto rest = lines[0].substr(9);
  auto space = rest.find(' ');
  // The space after the code is required even with no reason phrase: "HTTP/1.1 200 " passes,
  // "HTTP/1.1 200" does not.
  if (space == std::string_view::npos) return fail(runtime_unavailable());
  auto code = rest.substr(0, space);
  ResponseHead out;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  if (!all_digits(code) || ec != std::errc{} || end != code.data() + code.size()) {
    return fail(runtime_unavailable());
  }

  std::vector<std::string> seen;
  std::optional<std::size_t> length;
  bool json = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return fail(runtime_unavailable());
    std::string name = lowered(lines[i].substr(0, colon));
    std::string value = trimmed(lines[i].substr(colon + 1));
    // Names are compared in lower case, so "Content-Length" and "content-length" count as a
    // repeat.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return fail(runtime_unavailable());
    seen.push_back(name);
    if (name == "location" || name == "transfer-encoding") return fail(runtime_unavailable());
    if (name == "connection" && lowered(value) == "close") return fail(runtime_unavailable());
    if (name == "content-length") {
      if (!all_digits(value)) return fail(runtime_unavailable());
      std::uint64_t parsed = 0;
      auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (err != std::errc{} || e != value.data() + value.size()) return fail(runtime_unavailable());
      // An oversized length is clamped to one past the limit before narrowing to `size_t`, so
      // 70000 becomes 65537 and the check after the loop refuses it.
      length = parsed > kMaxResponseBody ? kMaxResponseBody + 1 : static_cast<std::size_t>(parsed);
    }
    if (name == "content-type") json = value == "application/json" || value == "application/json; charset=utf-8";
  }
  if (!length || *length > kMaxResponseBody || !json) return fail(runtime_unavailable());
  out.body_length = *length;
  return out;
}

}  // namespace zelk::bridge::client
