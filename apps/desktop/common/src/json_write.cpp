#include "zelk/common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace zelk::common::json {

namespace {

// The first byte at or after `i` that a JSON string cannot hold as it is (below 0x20, '"' or
// '\\'), or `n`: sixteen bytes at a time, since long texts (a daemon reply of many MiB) are
// mostly runs that need nothing.
inline std::size_t clean_run_end(const char* p, std::size_t i, std::size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // An unsigned byte is at most 0x1f exactly when max(byte, 0x1f) is 0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(p[i]);
    if (u < 0x20 || u == '"' || u == '\\') return i;
  }
  return n;
}

// The one escaping, for any sink with push_back and append of a text. Runs of bytes that need no
// escape are appended at once, so long texts cost one copy.
template <class Sink>
void escape_into(Sink& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (true) {
    const std::size_t end = clean_run_end(s.data(), i, s.size());
    if (end > i) out.append(s.substr(i, end - i));
    if (end == s.size()) break;
    const char c = s[end];
    const auto u = static_cast<unsigned char>(c);
    i = end + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char code[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
        out.append(std::string_view(code, sizeof code));
      }
    }
  }
  out.push_back('"');
}

struct SecretSink {
  SecretBuffer& buffer;
  void push_back(char c) { buffer.push_back(static_cast<std::uint8_t>(c)); }
  void append(std::string_view text) { buffer.append(byte_view(text)); }
};

}  // namespace

void append_escaped(std::string& out, std::string_view s) { escape_into(out, s); }

void append_escaped(SecretBuffer& out, std::string_view s) {
  SecretSink sink{out};
  escape_into(sink, s);
}

std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * nonempty_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (nonempty_.empty()) return;
  if (nonempty_.back()) out_.push_back(',');
  nonempty_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::key(std::string_view k) {
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
    if (style_ == Style::Pretty) newline_indent();
  }
  append_escaped(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  bool had = nonempty_.back();
  nonempty_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  nonempty_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  bool had = nonempty_.back();
  nonempty_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::uint(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::sint(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  out_ += float_text(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return null();
    case Value::value_t::boolean: return boolean(v.get<bool>());
    case Value::value_t::number_unsigned: return uint(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return sint(v.get<std::int64_t>());
    case Value::value_t::number_float: return number(v.get<double>());
    case Value::value_t::string: return string(v.get_ref<const std::string&>());
    case Value::value_t::binary: return null();
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      return end_object();
  }
  return *this;
}

std::string dump_compact(const Value& v) { return Writer(Style::Compact).value(v).take(); }
std::string dump_pretty(const Value& v) { return Writer(Style::Pretty).value(v).take(); }

}  // namespace zelk::common::json
