#include "core/pairing/ack_fault.hpp"

#ifdef ZELK_BRIDGE_TEST_HOOKS
#include <cstdlib>
#include <string_view>
#endif

namespace zelk::bridge::pairing {

#ifdef ZELK_BRIDGE_TEST_HOOKS
namespace {

constexpr std::size_t kHelloAckOversize = 16385;
constexpr std::size_t kPermitAckOversize = 1025;

// Where the string value of `key` starts, or npos. The acks are compact JSON written by this
// module, so the key is followed at once by its quoted value.
std::size_t value_start(const std::string& text, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  auto at = text.find(marker);
  return at == std::string::npos ? at : at + marker.size();
}

// Changes one byte of the value, so it differs from the true one by that byte alone.
void change_byte(std::string& text, std::string_view key, std::size_t offset_from_end) {
  auto start = value_start(text, key);
  if (start == std::string::npos) return;
  auto end = text.find('"', start);
  if (end == std::string::npos || end - start <= offset_from_end) return;
  char& c = text[end - 1 - offset_from_end];
  c = c == 'a' ? 'b' : 'a';
}

void set_byte(std::string& text, std::string_view key, std::size_t index, char value) {
  auto start = value_start(text, key);
  if (start != std::string::npos && start + index < text.size()) text[start + index] = value;
}

void add_key(std::string& text, std::string_view member) {
  if (!text.empty() && text.back() == '}') text.insert(text.size() - 1, member);
}

// White space after the object is allowed, so only the frame's size breaks a rule.
void pad_to(std::string& text, std::size_t size) {
  if (text.size() < size) text.append(size - text.size(), ' ');
}

void rewrite_hello_ack(std::string_view fault, std::string& text) {
  if (fault == "hello_schema_case") set_byte(text, "schema", 0, 'Z');
  else if (fault == "hello_install_id") change_byte(text, "install_id", 0);
  else if (fault == "hello_generation") change_byte(text, "generation", 0);
  else if (fault == "hello_home") change_byte(text, "home", 0);
  else if (fault == "hello_extra_key") add_key(text, R"(,"extra":"x")");
  else if (fault == "hello_trailing_text") text += " x";
  else if (fault == "hello_oversize") pad_to(text, kHelloAckOversize);
}

void rewrite_permit_ack(std::string_view fault, std::string& text) {
  if (fault == "permit_uppercase") set_byte(text, "permit", 0, 'A');
  else if (fault == "permit_version") set_byte(text, "permit", 14, '5');
  else if (fault == "permit_variant") set_byte(text, "permit", 19, 'c');
  else if (fault == "permit_second_key") add_key(text, R"(,"expires":"x")");
  else if (fault == "permit_oversize") pad_to(text, kPermitAckOversize);
}

}  // namespace

void apply_test_ack_fault(AckFrame frame, std::string& text) {
  const char* fault = std::getenv("ZELK_BRIDGE_TEST_ACK_FAULT");
  if (!fault) return;
  if (frame == AckFrame::HelloAck) rewrite_hello_ack(fault, text);
  else rewrite_permit_ack(fault, text);
}
#else
void apply_test_ack_fault(AckFrame, std::string&) {}
#endif

}  // namespace zelk::bridge::pairing
