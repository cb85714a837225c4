// The JSON writers: compact (no white space, keys in the order the caller writes them), pretty
// (two-space indent, "key": value, the settings file's form) and sorted-key dumps of loose
// values. One escaping for all: `"` and `\` escaped, U+0000–U+001F as \b \t \n \f \r or \u00xx
// (lowercase hex), everything else, "/" and non-ASCII included, written as itself. The `Writer`
// also writes a surrogate that a reader kept from a lone \u escape (`Bounds::lone_surrogates`)
// back as that escape, lowercase ("\udc00"); the byte escapes below pass bytes on as they are.
//
// The writer only builds text; it never validates records (json_record.hpp decides what is
// written) and never touches files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::common::json {

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& uint(std::uint64_t v);
  Writer& sint(std::int64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& value(const Value& v);  // objects in the value's own (sorted) key order

  // The text so far; the caller wipes it when it holds a secret.
  [[nodiscard]] const std::string& text() const { return out_; }
  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string, quotes included.
void append_escaped(std::string& out, std::string_view s);
// The same into a wiped buffer, for texts that are secrets or large reply bodies.
void append_escaped(SecretBuffer& out, std::string_view s);
// The escaped bytes of `s` without the quotes, for a string written in parts: escaping works byte
// by byte, so the parts of a text escaped one after another make the escape of the whole.
void append_escaped_part(SecretBuffer& out, std::string_view s);
// The length of `s` escaped as a JSON string, quotes included.
std::size_t escaped_size(std::string_view s);
// Turns the bytes of `text` into their JSON string, quotes included, where they lie: `quoted_size`
// is their escaped_size, and the buffer must have one byte of front room and a capacity of
// quoted_size - 1. A large text is escaped without a second block, and one with nothing to escape
// is not moved at all.
void escape_in_place(SecretBuffer& text, std::size_t quoted_size);

// The text of a finite double, as written and as named in error messages: the shortest digits
// that read back as the same value, an exponent without "+", ".0" after a whole number
// ("80.0", "1e300").
std::string float_text(double v);

// Compact text of a loose value, object keys sorted.
std::string dump_compact(const Value& v);
// Pretty text of a loose value, object keys sorted.
std::string dump_pretty(const Value& v);

}  // namespace zelk::common::json
