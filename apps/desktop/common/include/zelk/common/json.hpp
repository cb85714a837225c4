// The one JSON reader of the project: a pull reader over a byte slice that keeps the position of
// every failure (line, column), decodes strings strictly (UTF-8 checked, escapes decoded,
// surrogates paired), keeps integers exact and bounds nesting. Records are read through it by
// json_record.hpp, loose documents into a `Value` by `read_value`.
//
// It owns the texts of its syntax errors and of the record errors (json_record.hpp builds them
// from a record's field list through the helpers here); nothing else in the project writes them.
// It does no I/O and keeps no state between documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/common/secret.hpp"

namespace zelk::common::json {

// Loose documents: objects are key-sorted maps (so their text form lists keys in sorted order);
// numbers are u64, i64 or finite double.
using Value = nlohmann::json;

// What went wrong, for callers that must tell reasons apart without reading texts.
enum class ErrorKind {
  Syntax,     // malformed JSON, trailing characters, EOF
  Depth,      // nesting or value depth bound passed
  Duplicate,  // a key given twice
  Number,     // a number out of range or not finite
  Data,       // well-formed JSON that does not fit the record (type, field, variant, length)
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;  // e.g. "missing field `host`"
  std::size_t line = 0;    // 1-based; 0 when the error has no position (a value, not a text)
  std::size_t column = 0;  // 1-based

  // The message followed by " at line L column C" when the error has a position.
  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A JSON number as written: integers without fraction or exponent are kept exactly.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Negative
  double f = 0;         // Kind::Float (also an integer too large for 64 bits)
};

// What the next value is, judged by its first byte.
enum class Token { Null, Bool, Number, String, Array, Object, End, Invalid };

struct Bounds {
  // Containers may nest this many levels; opening one more refuses the document.
  std::size_t max_nesting = 127;
  // When set, a value (scalar or container) deeper than this refuses the document; the whole
  // document is depth 0 and every element or member value is one deeper than its container.
  std::optional<std::size_t> max_value_depth;
  // The input holds secrets (tokens, keys): no error text quotes a string or a number of it, and
  // no string the reader decodes for its own use (a skipped value, a value named in an error, a
  // variant name) is kept outside wiped storage. Values read into the caller's `SecretString`s
  // are wiped by their owners; keys are names and are read as usual.
  bool secret_input = false;
  // Read strings as a web page's JSON.parse does: a \u escape of a surrogate that has no partner
  // beside it is kept, as the three bytes generalized UTF-8 gives that code point, instead of
  // refusing the text. The writers turn those bytes back into the same escape. For texts that
  // are handed on to a page (a daemon's event frames), where one cut emoji must not refuse all.
  bool lone_surrogates = false;
  // A number beyond the double range reads as an infinity instead of refusing the text, as a web
  // page reads it. For scans of a text's shape; a value read this way is not written back.
  bool infinite_numbers = false;
};

class Reader {
 public:
  explicit Reader(std::string_view input, Bounds bounds = {});
  explicit Reader(std::span<const std::uint8_t> input, Bounds bounds = {});

  // Skips JSON white space (space, tab, line feed, carriage return) and names the next value.
  Token peek();

  Result<std::string> read_string();
  // Decodes a string into `out`, appending; the caller owns (and may wipe) the buffer even when
  // reading fails halfway.
  Result<void> read_string_into(std::string& out);
  // The same into a secret, which is wiped by its owner whatever happens; no plain copy is made.
  Result<void> read_string_into(SecretString& out);
  Result<Number> read_number();
  Result<bool> read_bool();
  Result<void> read_null();

  // Containers. `begin_*` consumes the opening bracket and counts the nesting; `next_*` reports
  // whether another element or member follows (consuming the separator or the closing bracket).
  Result<void> begin_array();
  Result<bool> next_element();
  Result<void> begin_object();
  // The next member's key, or nothing at the closing brace; the colon is consumed.
  Result<std::optional<std::string>> next_key();
  // The same without a copy: the key as it stands in the input, or (when it holds an escape) as
  // decoded into the reader, valid until the next key is read.
  Result<std::optional<std::string_view>> next_key_view();

  // Neither reads containers by recursion: a text nested as deep as its bound allows costs heap,
  // never the thread's stack. Keep the nesting bound of a value read into a `Value` small, since
  // copies, comparisons and walks of the value recurse.
  //
  // Reads and drops one well-formed value of any kind, keeping none of its strings. With
  // `refuse_duplicates` a key given twice in any object inside it refuses the document.
  Result<void> skip_value(bool refuse_duplicates = false);
  // Reads one value into a loose value; `refuse_duplicates` refuses a key given twice in one
  // object, otherwise the later member wins.
  Result<Value> read_value(bool refuse_duplicates = true);

  // Only white space may remain.
  Result<void> finish();

  // An error at the current position (the last byte consumed).
  [[nodiscard]] Error error(ErrorKind kind, std::string message) const;
  // An error pointing at the next, not yet consumed, byte.
  [[nodiscard]] Error peek_error(ErrorKind kind, std::string message) const;
  [[nodiscard]] Error data_error(std::string message) const { return error(ErrorKind::Data, std::move(message)); }

  // Describes the value that starts here the way type errors name it ("string \"x\"",
  // "integer `5`", "map" …). It consumes the scalar (or the opening bracket), so the error built
  // next points where the offending value ends; reading does not go on after it.
  std::string describe_next();
  // A number as the type and value errors name it ("integer `5`"; only "integer" for secret input).
  [[nodiscard]] std::string describe(const Number& n) const;
  // Whether error texts may quote the input's values (not for secret input).
  [[nodiscard]] bool quotes_values() const noexcept { return !bounds_.secret_input; }

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t value_depth() const { return value_depth_; }

  // Used by record readers to keep the value depth right while reading members one by one.
  struct DepthScope {
    Reader& r;
    explicit DepthScope(Reader& reader) : r(reader) { ++r.value_depth_; }
    ~DepthScope() { --r.value_depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
  };
  Result<void> check_value_depth() const;

  // Reads in the secret mode of `Bounds::secret_input` while it lives (a record of secrets inside
  // a document that holds none), then gives back the mode it found.
  class SecretScope {
   public:
    explicit SecretScope(Reader& reader) : r_(reader), was_(reader.bounds_.secret_input) {
      r_.bounds_.secret_input = true;
    }
    ~SecretScope() { r_.bounds_.secret_input = was_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

   private:
    Reader& r_;
    bool was_;
  };

 private:
  template <class Sink>
  Result<void> read_string_impl(Sink& out);
  Result<void> expect_literal(std::string_view word);
  Result<void> enter();
  // After `[`, `{` or a member: consumes the closing bracket (false) or the comma before the next
  // element or member (true), refusing a comma right before the bracket.
  Result<bool> step_container(char close, std::string_view eof_text,
                              std::string_view separator_text);
  Result<Value> read_value_at(bool refuse_duplicates);
  Result<void> skip_value_at(bool refuse_duplicates);
  Result<void> skip_scalar_at();
  // In an open array or object: whether another element or member follows (its key then set).
  Result<bool> next_in_open(bool object, std::optional<std::string_view>& key);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
  std::size_t value_depth_ = 0;
  Bounds bounds_;
  // Per open container: whether a first element/member has been read.
  std::string first_;  // one byte per level, '1' while the container is still empty
  std::string key_;    // the last key that had to be decoded
};

// Parses a whole document into a loose value (only white space after it).
Result<Value> read_value(std::string_view input, Bounds bounds = {}, bool refuse_duplicates = true);

// Texts used by the record readers, shared so every record words its errors alike.
namespace texts {
// How much of an input a text quotes (a key, a variant, a string value): longer ones are cut at a
// character boundary and end in "…", so a huge key never makes a huge message or log line.
inline constexpr std::size_t kQuotedBytes = 128;
std::string bounded(std::string_view input);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields"/"no variants" for none.
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);
// The same without the value: "unknown variant, expected …".
std::string unknown_unquoted_variant(std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t found, std::string_view expected);
// "struct Name with N elements" ("element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);
// How a number is named in a type or value error: "integer `5`", "floating point `80.0`".
std::string describe_number(const Number& n);
}  // namespace texts

}  // namespace zelk::common::json
