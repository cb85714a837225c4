#include "zelk/common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace zelk::common::json {

namespace {

// The bytes of sixteen that a JSON string cannot hold as they are, as a bit mask.
inline int special_mask(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
  return _mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control));
}

inline bool is_special(unsigned char u) { return u < 0x20 || u == '"' || u == '\\'; }

// The same with 0xED, the lead byte of a surrogate kept from a lone \u escape (and of U+D000 to
// U+D7FF, which are written as they are).
inline int special_or_surrogate_mask(__m128i v) {
  return special_mask(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))));
}

// Whether `s` holds at `i` the three bytes of a surrogate code point (ED A0..BF 80..BF).
inline bool surrogate_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

// How much longer one byte becomes escaped: one for the short forms, five for \u00xx.
inline std::size_t growth_of(unsigned char u) {
  switch (u) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 1;
    default: return u < 0x20 ? 5 : 0;
  }
}

// Where the run of bytes that need no escape and ends at `i` begins (0, or just after the last
// byte before `i` that needs one), sixteen bytes at a time.
inline std::size_t clean_run_start(const char* p, std::size_t i) {
  for (; i >= 16; i -= 16) {
    const int mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16)));
    if (mask != 0) return i - 16 + static_cast<std::size_t>(32 - __builtin_clz(static_cast<unsigned>(mask)));
  }
  for (; i > 0; --i)
    if (is_special(static_cast<unsigned char>(p[i - 1]))) return i;
  return 0;
}

// The escape of one byte that needs one, into `code`; its length.
inline std::size_t escape_code(unsigned char u, char* code) {
  static constexpr char hex[] = "0123456789abcdef";
  code[0] = '\\';
  switch (u) {
    case '"': code[1] = '"'; return 2;
    case '\\': code[1] = '\\'; return 2;
    case '\b': code[1] = 'b'; return 2;
    case '\t': code[1] = 't'; return 2;
    case '\n': code[1] = 'n'; return 2;
    case '\f': code[1] = 'f'; return 2;
    case '\r': code[1] = 'r'; return 2;
    default:
      code[1] = 'u';
      code[2] = '0';
      code[3] = '0';
      code[4] = hex[u >> 4];
      code[5] = hex[u & 0xF];
      return 6;
  }
}

// The first byte at or after `i` that a JSON string cannot hold as it is (below 0x20, '"' or
// '\\'), or `n`: sixteen bytes at a time, since long texts (a daemon reply of many MiB) are
// mostly runs that need nothing.
template <bool Surrogates = false>
inline std::size_t clean_run_end(const char* p, std::size_t i, std::size_t n) {
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = Surrogates ? special_or_surrogate_mask(v) : special_mask(v);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(p[i]);
    if (is_special(u) || (Surrogates && u == 0xED)) return i;
  }
  return n;
}

// The one escaping, for any sink with push_back and append of a text. Runs of bytes that need no
// escape are appended at once, so long texts cost one copy.
// With `Surrogates`, a surrogate kept from a lone \u escape is written back as that escape
// ("\udc00"), so a string read that way leaves as it came; other bytes are written as they are.
template <bool Surrogates = false, bool Quotes = true, class Sink>
void escape_into(Sink& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  if (Quotes) out.push_back('"');
  std::size_t i = 0;
  while (true) {
    const std::size_t end = clean_run_end<Surrogates>(s.data(), i, s.size());
    if (end > i) out.append(s.substr(i, end - i));
    if (end == s.size()) break;
    const auto u = static_cast<unsigned char>(s[end]);
    if (Surrogates && u == 0xED) {
      if (!surrogate_at(s, end)) {
        out.push_back(s[end]);
        i = end + 1;
        continue;
      }
      const unsigned cp = 0xD000u | ((static_cast<unsigned char>(s[end + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(s[end + 2]) & 0x3Fu);
      const char code[6] = {'\\', 'u', 'd', hex[(cp >> 8) & 0xF], hex[(cp >> 4) & 0xF], hex[cp & 0xF]};
      out.append(std::string_view(code, 6));
      i = end + 3;
      continue;
    }
    i = end + 1;
    char code[6];
    out.append(std::string_view(code, escape_code(u, code)));
  }
  if (Quotes) out.push_back('"');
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

void append_escaped_part(SecretBuffer& out, std::string_view s) {
  SecretSink sink{out};
  escape_into<false, false>(sink, s);
}

std::size_t escaped_size(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t extra = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = special_mask(v);
    // Quotes and backslashes are common in a JSON body and grow by one; control bytes are rare.
    extra += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    const __m128i control_max = _mm_set1_epi8(0x1f);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max)) != 0)
      for (int bit = 0; bit < 16; ++bit)
        if (mask & (1 << bit)) extra += growth_of(static_cast<unsigned char>(p[i + bit])) - 1;
  }
  for (; i < n; ++i) extra += growth_of(static_cast<unsigned char>(p[i]));
  return n + extra + 2;
}

void escape_in_place(SecretBuffer& text, std::size_t quoted_size) {
  const std::size_t n = text.size();
  text.resize(quoted_size - 2);  // zero bytes within the capacity: no other block
  auto* p = reinterpret_cast<char*>(text.data());
  // From the back: every byte is moved to or past where it was, and read before anything
  // written for the bytes before it can reach it. Once the text ahead has nothing left that
  // grows, it is in place already.
  std::size_t i = n;
  std::size_t j = quoted_size - 2;
  while (j != i) {
    const std::size_t start = clean_run_start(p, i);
    const std::size_t run = i - start;
    j -= run;
    std::memmove(p + j, p + start, run);
    char code[6];
    const std::size_t length = escape_code(static_cast<unsigned char>(p[start - 1]), code);
    j -= length;
    std::memcpy(p + j, code, length);
    i = start - 1;
  }
  text.push_back('"');
  text.prepend(byte_view("\""));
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
  escape_into<true>(out_, k);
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
  escape_into<true>(out_, s);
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

// Walks the value with a stack of its own: a value as deep as its reader allowed costs heap, not
// the stack of the thread that writes it.
Writer& Writer::value(const Value& root) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> open;
  const Value* v = &root;
  while (v != nullptr) {
    switch (v->type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
      case Value::value_t::binary: null(); break;
      case Value::value_t::boolean: boolean(v->get<bool>()); break;
      case Value::value_t::number_unsigned: uint(v->get<std::uint64_t>()); break;
      case Value::value_t::number_integer: sint(v->get<std::int64_t>()); break;
      case Value::value_t::number_float: number(v->get<double>()); break;
      case Value::value_t::string: string(v->get_ref<const std::string&>()); break;
      case Value::value_t::array:
        begin_array();
        open.push_back({v, v->cbegin()});
        break;
      case Value::value_t::object:
        begin_object();
        open.push_back({v, v->cbegin()});
        break;
    }
    // The next element or member, closing every container that has none left.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        if (top.container->is_array()) end_array();
        else end_object();
        open.pop_back();
        continue;
      }
      if (top.container->is_object()) key(top.next.key());
      v = &*top.next;
      ++top.next;
    }
  }
  return *this;
}

std::string dump_compact(const Value& v) { return Writer(Style::Compact).value(v).take(); }
std::string dump_pretty(const Value& v) { return Writer(Style::Pretty).value(v).take(); }

}  // namespace zelk::common::json
