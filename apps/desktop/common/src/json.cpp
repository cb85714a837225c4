/*
 * Reads JSON as a stream of tokens from a borrowed text and can also build a `Value` tree or skip
 * a value. Callers `peek`, then read a scalar, or begin a container and ask for its next element
 * or key until the answer is false, consuming one value each time. `pos_` is the shared cursor,
 * and `first_` and `nesting_` follow the open containers. `skip_value` and `read_value` drive the
 * same calls in a loop. Failures come back as an `Error` placed by the cursor, with wording from
 * `texts`.
 */
#include "zelk/common/json.hpp"

#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace zelk::common::json {
namespace {

// JSON knows just these four; a form feed or a no-break space between tokens is an error.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One decoded escape into either kind of sink; the scratch copy holds at most four bytes and is
// wiped, since the sink may be a secret.
template <class Sink>
void append_scalar(Sink& out, char32_t cp) {
  std::string scratch;
  append_utf8(scratch, cp);
  out.append(scratch);
  secure_zero(scratch.data(), scratch.size());
}

// A surrogate code point without its partner, as the three bytes generalized UTF-8 gives it
// (ED A0..BF 80..BF): no valid UTF-8 holds them, so the writers can tell them back into escapes.
template <class Sink>
void append_surrogate(Sink& out, char32_t cp) {
  // The first byte is constant because all surrogates begin with the hex digit D. 0xD800 becomes
  // ED A0 80 and 0xDFFF becomes ED BF BF.
  const char bytes[3] = {static_cast<char>(0xED), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
  out.append(std::string_view(bytes, 3));
}

// Takes a decoded string and keeps nothing of it: for strings read only to be checked.
struct DiscardSink {
  void append(std::string_view) noexcept {}
  void push_back(char) noexcept {}
};

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  // The text is cut to length before escaping, so added backslashes do not count towards the bound
  // and a cut cannot split an escape.
  for (char c : texts::bounded(s)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// For a well-formed JSON number with a non-zero digit: the power of ten of its leading digit,
// plus one (so 0.5 gives 0, 5 gives 1, 1e-400 gives -399), saturating far beyond any double.
long long decimal_magnitude(std::string_view text) {
  constexpr long long kFar = 1'000'000'000;
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  long long point = 0;            // digits before the decimal point
  long long leading_zeros = 0;    // zeros before the first non-zero digit
  bool seen_nonzero = false, after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point && point < kFar) ++point;
    if (!seen_nonzero) {
      if (c == '0') {
        if (leading_zeros < kFar) ++leading_zeros;
        continue;
      }
      seen_nonzero = true;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    // Capping at each step keeps the product within `long long` however many exponent digits the
    // text has; the sign is applied afterwards.
    for (; i < text.size(); ++i) exponent = std::min(kFar, exponent * 10 + (text[i] - '0'));
    if (minus) exponent = -exponent;
  }
  return point - leading_zeros + exponent;
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader keeps a view, not a copy, so the input must outlive it and also any key view taken
// from it.
Reader::Reader(std::string_view input, Bounds bounds) : in_(input), bounds_(bounds) {}
Reader::Reader(std::span<const std::uint8_t> input, Bounds bounds)
    : in_(reinterpret_cast<const char*>(input.data()), input.size()), bounds_(bounds) {}

// Lines are counted by scanning from the start, a cost paid only on failure. Because the position
// is the last consumed byte, failing paths step over the offending byte first. In `[1 2]` the
// cursor stands on the 2 with three bytes consumed; stepping over it reports column 4, the 2
// itself.
Error Reader::error(ErrorKind kind, std::string message) const {
  // The position is that of the last byte consumed, lines and columns counted from 1.
  std::size_t line = 1, column = 0;
  std::size_t upto = std::min(pos_, in_.size());
  for (std::size_t i = 0; i < upto; ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{kind, std::move(message), line, column};
}

// Places the error at the byte about to be read, without moving the cursor. At the end of the
// input there is no such byte, and the position is that of `error`.
Error Reader::peek_error(ErrorKind kind, std::string message) const {
  Error e = error(kind, std::move(message));
  if (pos_ < in_.size()) {
    if (in_[pos_] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

Result<void> Reader::check_value_depth() const {
  // This bound is optional and counts the values around the current one through `value_depth_`. It
  // is separate from `max_nesting`, which `enter` applies to each bracket.
  if (bounds_.max_value_depth && value_depth_ > *bounds_.max_value_depth)
    return std::unexpected(error(ErrorKind::Depth, "recursion limit exceeded"));
  return {};
}

// Skips white space, so the cursor moves, but consumes no part of the token; calling it twice
// gives the same answer. Callers rely on `in_[pos_]` being the token's first byte afterwards. Only
// that byte is looked at: `txt` is reported as Bool and fails later in `expect_literal`.
Token Reader::peek() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  if (pos_ >= in_.size()) return Token::End;
  switch (in_[pos_]) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-': return Token::Number;
    default:
      if (in_[pos_] >= '0' && in_[pos_] <= '9') return Token::Number;
      return Token::Invalid;
  }
}

// Matches byte by byte so that the error points at the first wrong one: `nulx` fails at column 4,
// while `nul` reports the end of the input. What follows the word is not looked at, so in `nullx`
// the x is left for the next call to refuse.
Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size()) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    if (in_[pos_] != c) {
      ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, "expected ident"));
    }
    ++pos_;
  }
  return {};
}

Result<void> Reader::read_null() {
  // `describe_next` runs before the error is made and consumes a scalar it describes, which puts
  // the error at the end of that scalar. The other typed reads depend on the same order.
  if (peek() != Token::Null) return std::unexpected(data_error(texts::invalid_type(describe_next(), "null")));
  return expect_literal("null");
}

Result<bool> Reader::read_bool() {
  if (peek() != Token::Bool) return std::unexpected(data_error(texts::invalid_type(describe_next(), "a boolean")));
  bool v = in_[pos_] == 't';
  if (auto r = expect_literal(v ? "true" : "false"); !r) return std::unexpected(r.error());
  return v;
}

Result<std::string> Reader::read_string() {
  std::string out;
  if (auto r = read_string_into(out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> Reader::read_string_into(std::string& out) { return read_string_impl(out); }
Result<void> Reader::read_string_into(SecretString& out) { return read_string_impl(out); }

// Appends to `out` without clearing it, and on failure leaves there what was decoded so far. A
// caller that reuses a buffer must empty it first, as `next_key_view` does with `key_`.
template <class Sink>
Result<void> Reader::read_string_impl(Sink& out) {
  if (peek() != Token::String) {
    if (peek() == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    return std::unexpected(data_error(texts::invalid_type(describe_next(), "a string")));
  }
  ++pos_;
  auto eof = [&] { return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a string")); };
  while (true) {
    if (pos_ >= in_.size()) return eof();
    char c = in_[pos_];
    auto uc = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (uc < 0x20) {
      ++pos_;
      return std::unexpected(
          error(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (uc < 0x80 && c != '\\') {
      // A run of plain ASCII, the bulk of most documents, is copied in one piece.
      std::size_t end = pos_ + 1;
      while (end < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[end]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++end;
      }
      out.append(in_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    if (c != '\\') {
      Utf8Step step = decode_utf8_step(in_.substr(pos_));
      // A length of 0 is treated like an invalid sequence; accepting it would leave the cursor in
      // place and the loop would never end.
      std::size_t n = step.valid ? step.length : 0;
      if (n == 0) {
        ++pos_;
        return std::unexpected(error(ErrorKind::Syntax, "invalid unicode code point"));
      }
      out.append(in_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (pos_ >= in_.size()) return eof();
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Takes four hex digits of either case at the cursor, so `00e9` gives 0xE9. Each digit is
        // consumed before it is tested, which puts an error on the bad digit.
        auto hex4 = [&]() -> Result<char32_t> {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= in_.size()) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a string"));
            int d = hex_digit_value(in_[pos_++], HexCase::either);
            if (d < 0) return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
            v = (v << 4) | static_cast<char32_t>(d);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        // A trailing half met here has no leading half before it, since a proper pair is consumed
        // as a whole further down.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!bounds_.lone_surrogates)
            return std::unexpected(error(ErrorKind::Syntax, "lone trailing surrogate in hex escape"));
          append_surrogate(out, cp);
          break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const bool escape_follows = pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u';
          if (!escape_follows) {
            if (!bounds_.lone_surrogates)
              return std::unexpected(error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            append_surrogate(out, cp);
            break;
          }
          const std::size_t next_escape = pos_;
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            if (!bounds_.lone_surrogates)
              return std::unexpected(error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            // The escape after it is read on its own: it may lead a pair of its own.
            append_surrogate(out, cp);
            pos_ = next_escape;
            break;
          }
          // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_scalar(out, cp);
        break;
      }
      default:
        return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
    }
  }
}

// The JSON grammar is checked by hand first, because `from_chars` is laxer and would take `01` or
// `1.`. The checked span is then converted, to an integer where it fits and otherwise to a double.
// A fraction or exponent makes it a Float even when the value is whole, as in `1.0` or `1e2`.
Result<Number> Reader::read_number() {
  if (peek() != Token::Number) {
    if (peek() == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    return std::unexpected(data_error(texts::invalid_type(describe_next(), "a number")));
  }
  std::size_t start = pos_;
  bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (!digit()) {
    if (pos_ >= in_.size()) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    ++pos_;
    return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
  }
  // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused at the 1.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit()) {
      ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    }
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) {
      if (pos_ < in_.size()) ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, pos_ >= in_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit()) {
      if (pos_ < in_.size()) ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, pos_ >= in_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (digit()) ++pos_;
  }
  std::string_view text = in_.substr(start, pos_ - start);
  Number n;
  // An integer too large for 64 bits is no error: it falls through to the conversion below.
  // 18446744073709551615 stays Unsigned, and one more becomes a Float with the precision of a
  // double.
  if (!is_float) {
    if (negative) {
      std::int64_t v;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) {
        // "-0" keeps its sign: an unsigned field takes digits only.
        n.kind = Number::Kind::Negative;
        n.i = v;
        n.u = 0;
        return n;
      }
    } else {
      std::uint64_t v;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // `from_chars` gives this one code for both directions and leaves `d` unchanged, so the result
  // must be set here. `1e-400` has magnitude -399 and becomes zero; `1e400` has 401 and is an
  // overflow.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero as any reader would; overflow is not a finite number. Which one
    // it was follows from the magnitude, not from the exponent's sign: 309 digits "e-0" overflow.
    if (decimal_magnitude(text) <= 0) {
      d = negative ? -0.0 : 0.0;
    } else if (bounds_.infinite_numbers) {
      d = negative ? -HUGE_VAL : HUGE_VAL;
    } else {
      return std::unexpected(error(ErrorKind::Number, "number out of range"));
    }
  } else if (ec != std::errc() || (!std::isfinite(d) && !bounds_.infinite_numbers)) {
    return std::unexpected(error(ErrorKind::Number, "number out of range"));
  }
  n.kind = Number::Kind::Float;
  n.f = d;
  return n;
}

// Expects the cursor on an opening bracket, which `begin_array` and `begin_object` make sure of.
// The bound is tested before any state changes; on failure just the bracket is consumed, so the
// error points at it. With `max_nesting` 2, the third bracket of `[[[` is refused.
Result<void> Reader::enter() {
  if (nesting_ + 1 > bounds_.max_nesting) {
    ++pos_;
    return std::unexpected(error(ErrorKind::Depth, "recursion limit exceeded"));
  }
  ++nesting_;
  ++pos_;
  // One character per open container: '1' until its first element or key is reached, then '0'. It
  // tells `step_container` whether a comma is due.
  first_.push_back('1');
  return {};
}

Result<void> Reader::begin_array() {
  Token t = peek();
  // Input that ends here is a syntax error, not a value of the wrong type.
  if (t == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
  if (t != Token::Array) return std::unexpected(data_error(texts::invalid_type(describe_next(), "a sequence")));
  return enter();
}

Result<void> Reader::begin_object() {
  Token t = peek();
  if (t == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
  if (t != Token::Object) return std::unexpected(data_error(texts::invalid_type(describe_next(), "a map")));
  return enter();
}

// Moves to the next item or closes the container. False means that the bracket was consumed and
// the container's state dropped; true leaves the cursor where the item should start, past any
// comma. It needs an open container, since it looks at the top of `first_`.
Result<bool> Reader::step_container(char close, std::string_view eof_text,
                                    std::string_view separator_text) {
  peek();
  if (pos_ >= in_.size()) return std::unexpected(error(ErrorKind::Syntax, std::string(eof_text)));
  // Testing for the bracket before the comma lets `[]` and `[1]` close. A bracket found after a
  // comma, as in `[1,]`, is caught below as a trailing comma.
  if (in_[pos_] == close) {
    ++pos_;
    --nesting_;
    first_.pop_back();
    return false;
  }
  // In `[,1]` no comma is due yet, so the comma stays at the cursor and is refused as the start of
  // a value.
  if (first_.back() != '1') {
    if (in_[pos_] != ',') {
      ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, std::string(separator_text)));
    }
    ++pos_;
    peek();
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
    }
  }
  return true;
}

// The caller must consume one whole value after each true. Otherwise the next call finds the
// unread value where it expects a comma or the bracket.
Result<bool> Reader::next_element() {
  auto more = step_container(']', "EOF while parsing a list", "expected `,` or `]`");
  if (!more || !*more) return more;
  if (peek() == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a list"));
  // Cleared here and not in `step_container`, once an item is known to follow; from now on a comma
  // is required.
  first_.back() = '0';
  return true;
}

// The copy lets the key outlast later reads, unlike the view it is made from.
Result<std::optional<std::string>> Reader::next_key() {
  auto key = next_key_view();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(**key)};
}

// Gives the decoded key and consumes the colon, leaving the cursor before the member's value. The
// view points into the input or into `key_`, which all nesting levels share. The next key that
// needs decoding overwrites it, so a caller must copy a key it needs beyond that.
Result<std::optional<std::string_view>> Reader::next_key_view() {
  auto more = step_container('}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string_view>{};
  Token t = peek();
  if (t == Token::End) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing an object"));
  if (t != Token::String) {
    ++pos_;
    return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
  }
  first_.back() = '0';
  // A key of plain ASCII up to its closing quote is taken where it stands; any other is decoded.
  std::string_view key;
  std::size_t end = pos_ + 1;
  while (end < in_.size()) {
    const auto b = static_cast<unsigned char>(in_[end]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++end;
  }
  if (end < in_.size() && in_[end] == '"') {
    // The view leaves out both quotes. In `{"id":1}` the cursor is at 1 and `end` at 4, which
    // gives two bytes from offset 2, and reading goes on at 5.
    key = in_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    key_.clear();
    if (auto read = read_string_into(key_); !read) return std::unexpected(read.error());
    key = key_;
  }
  peek();
  if (pos_ >= in_.size()) return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing an object"));
  if (in_[pos_] != ':') {
    ++pos_;
    return std::unexpected(error(ErrorKind::Syntax, "expected `:`"));
  }
  ++pos_;
  return std::optional<std::string_view>{key};
}

// Names the next value for a type error and moves the cursor as part of it, so it belongs on
// failing paths only. A string or number that is itself malformed is described by its kind alone,
// and its own syntax error is dropped in favour of the type error.
std::string Reader::describe_next() {
  Token t = peek();
  const std::size_t save = pos_;
  std::string out;
  switch (t) {
    case Token::Null: out = "null"; break;
    case Token::Bool: out = in_[pos_] == 't' ? "boolean `true`" : "boolean `false`"; break;
    case Token::Array: out = "sequence"; break;
    case Token::Object: out = "map"; break;
    case Token::String: {
      // When values may not be quoted, the string is stepped over without ever being stored, so
      // its text cannot reach the message.
      if (!quotes_values()) {
        DiscardSink discard;
        (void)read_string_impl(discard);
        out = "string";
        break;
      }
      auto s = read_string();
      out = s ? "string " + quote_for_message(*s) : "string";
      break;
    }
    case Token::Number: {
      auto n = read_number();
      out = n ? describe(*n) : "number";
      break;
    }
    case Token::End: out = "end of input"; break;
    case Token::Invalid: out = "invalid value"; break;
  }
  // The error that follows points at the end of a scalar, or at a container's opening bracket.
  if (t == Token::Array || t == Token::Object || t == Token::Invalid) pos_ = save + 1;
  else if (t == Token::Null || t == Token::Bool) pos_ = save + (in_[save] == 'f' ? 5 : 4);
  if (pos_ > in_.size()) pos_ = in_.size();
  return out;
}

std::string Reader::describe(const Number& n) const {
  // Without permission to quote, just the kind is told and the digits stay out of the message.
  if (quotes_values()) return texts::describe_number(n);
  return n.kind == Number::Kind::Float ? "floating point" : "integer";
}

// Checks the depth of the value itself; `skip_value_at` repeats the check for each value inside
// it. Skipped text is still held to the full syntax.
Result<void> Reader::skip_value(bool refuse_duplicates) {
  if (auto d = check_value_depth(); !d) return d;
  return skip_value_at(refuse_duplicates);
}

// One scalar, or the error of what cannot start a value; a container is the caller's.
Result<void> Reader::skip_scalar_at() {
  switch (peek()) {
    case Token::Null: return expect_literal("null");
    case Token::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Token::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Token::String: {
      DiscardSink discard;
      return read_string_impl(discard);
    }
    case Token::End: return std::unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    case Token::Array:
    case Token::Object:
    case Token::Invalid: break;
  }
  // Stepping over the byte makes the error point at it.
  ++pos_;
  return std::unexpected(error(ErrorKind::Syntax, "expected value"));
}

Result<bool> Reader::next_in_open(bool object, std::optional<std::string_view>& key) {
  // Stays empty for an array, which is how the callers know that there is no key to compare or
  // keep.
  key.reset();
  if (!object) return next_element();
  auto next = next_key_view();
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  key = **next;
  return true;
}

// Containers are walked with a stack of their own rather than by recursion, so the depth a text
// asks for costs heap, not the stack of whichever thread reads it.
Result<void> Reader::skip_value_at(bool refuse_duplicates) {
  struct Open {
    bool object = false;
    // With `refuse_duplicates` only. Ordered, so that each key costs a logarithmic look-up
    // whatever the keys are: a list searched from the start made an object of n members cost n
    // squared, and a hash could be made to collide.
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Open> open;
  // The walk changes `value_depth_` as it goes. The starting value is put back after success and
  // failure alike, so the caller's own count is not disturbed.
  const std::size_t base = value_depth_;
  auto walk = [&]() -> Result<void> {
    while (true) {
      const Token t = peek();
      if (t == Token::Array || t == Token::Object) {
        if (auto r = t == Token::Array ? begin_array() : begin_object(); !r) return r;
        open.push_back(Open{t == Token::Object, {}});
      } else if (auto r = skip_scalar_at(); !r) {
        return r;
      }
      // Close every container that ends here; stop where the next value starts.
      while (true) {
        if (open.empty()) return {};
        std::optional<std::string_view> key;
        auto more = next_in_open(open.back().object, key);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          open.pop_back();
          continue;
        }
        if (key && refuse_duplicates) {
          if (!open.back().keys.emplace(*key).second)
            return std::unexpected(error(ErrorKind::Duplicate, texts::duplicate_field(*key)));
        }
        break;
      }
      // A value inside n open containers lies n levels below the starting one, and this is set
      // before the value is read. When a container closes, the count falls with the stack.
      value_depth_ = base + open.size();
      if (auto d = check_value_depth(); !d) return d;
    }
  };
  auto result = walk();
  value_depth_ = base;
  return result;
}

Result<Value> Reader::read_value(bool refuse_duplicates) {
  if (auto d = check_value_depth(); !d) return std::unexpected(d.error());
  return read_value_at(refuse_duplicates);
}

// As `skip_value_at`, without recursion: every open container is a pointer into the value being
// built (an element or member of the one before it, which does not change while it is open).
Result<Value> Reader::read_value_at(bool refuse_duplicates) {
  Value root;
  std::vector<Value*> open;
  // One string serves all levels: a container is placed under its key before any key inside it is
  // read, so the outer name is no longer needed by then.
  std::string key;  // the member the next value goes to, when the innermost container is an object
  const std::size_t base = value_depth_;
  // Puts a finished scalar or an empty container where it belongs: as the root, at the end of the
  // innermost array, or under `key`. It returns the stored value, not the argument, because `open`
  // needs an address inside the tree.
  auto place = [&](Value v) -> Value& {
    if (open.empty()) return root = std::move(v);
    Value& container = *open.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return container.back();
    }
    // If duplicates are allowed, a later member replaces the earlier one of the same name.
    Value& slot = container[key];
    slot = std::move(v);
    return slot;
  };
  auto walk = [&]() -> Result<void> {
    while (true) {
      switch (peek()) {
        case Token::Null: {
          if (auto r = expect_literal("null"); !r) return r;
          place(Value(nullptr));
          break;
        }
        case Token::Bool: {
          auto b = read_bool();
          if (!b) return std::unexpected(b.error());
          place(Value(*b));
          break;
        }
        case Token::Number: {
          auto n = read_number();
          if (!n) return std::unexpected(n.error());
          // Each kind is stored as its own type, so large unsigned integers do not pass through a
          // double and lose digits.
          switch (n->kind) {
            case Number::Kind::Unsigned: place(Value(n->u)); break;
            case Number::Kind::Negative: place(Value(n->i)); break;
            case Number::Kind::Float: place(Value(n->f)); break;
          }
          break;
        }
        case Token::String: {
          auto s = read_string();
          if (!s) return std::unexpected(s.error());
          place(Value(std::move(*s)));
          break;
        }
        case Token::Array: {
          if (auto r = begin_array(); !r) return r;
          // `place` must run before the push: it attaches the new array to the container open
          // until now, and only then does the array become the innermost one. Objects below follow
          // the same order.
          open.push_back(&place(Value::array()));
          break;
        }
        case Token::Object: {
          if (auto r = begin_object(); !r) return r;
          open.push_back(&place(Value::object()));
          break;
        }
        case Token::End:
        case Token::Invalid: return skip_scalar_at();  // the error of what cannot start a value
      }
      while (true) {
        if (open.empty()) return {};
        std::optional<std::string_view> next_key;
        auto more = next_in_open(open.back()->is_object(), next_key);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          open.pop_back();
          continue;
        }
        if (next_key) {
          if (refuse_duplicates && open.back()->contains(*next_key))
            return std::unexpected(error(ErrorKind::Duplicate, texts::duplicate_field(*next_key)));
          // Copied because `next_key` ends with this loop, while `place` uses the name in the next
          // round.
          key.assign(*next_key);
        }
        break;
      }
      value_depth_ = base + open.size();
      if (auto d = check_value_depth(); !d) return d;
    }
  };
  auto result = walk();
  value_depth_ = base;
  if (!result) return std::unexpected(result.error());
  return root;
}

// White space may follow the last value, but nothing else: `1 2` is refused at the 2. The reader's
// own `read_value` does not look beyond its value, so a caller that expects a single document has
// to call this.
Result<void> Reader::finish() {
  if (peek() != Token::End) {
    ++pos_;
    return std::unexpected(error(ErrorKind::Syntax, "trailing characters"));
  }
  return {};
}

Result<Value> read_value(std::string_view input, Bounds bounds, bool refuse_duplicates) {
  Reader r(input, bounds);
  auto v = r.read_value(refuse_duplicates);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

namespace texts {

// The ellipsis is added after the cut, so a shortened text can be a few bytes longer than
// `kQuotedBytes`. Text at or below the bound comes back unchanged.
std::string bounded(std::string_view input) {
  if (input.size() <= kQuotedBytes) return std::string(input);
  std::string out(truncate_utf8(input, kQuotedBytes));
  out += "\u2026";
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // Two names read "`a` or `b`", and three read "one of `a`, `b`, `c`".
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// The key comes from the input and is therefore cut to length; the accepted names are listed in
// full.
std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field `" + bounded(key) + "`, there are no fields";
  return "unknown field `" + bounded(key) + "`, expected " + one_of(names);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + bounded(value) + "`, there are no variants";
  return "unknown variant `" + bounded(value) + "`, expected " + one_of(names);
}

// For values that must not appear in a message: it lists what is accepted and leaves out what was
// found.
std::string unknown_unquoted_variant(std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant, there are no variants";
  return "unknown variant, expected " + one_of(names);
}

std::string missing_field(std::string_view key) { return "missing field `" + bounded(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + bounded(key) + "`"; }
// `found` goes in as given, without a length limit. `describe_next` has already shortened any
// string it quotes.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    // An integer zero has no sign, so `to_string` would print 0 for the input `-0`. The kind still
    // records the minus, which is put back here; other negative values print their own.
    case Number::Kind::Negative: return "integer `" + std::string(n.i == 0 ? "-" : "") + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + float_text(n.f) + "`";
  }
  return "number";
}

}  // namespace texts
}  // namespace zelk::common::json
