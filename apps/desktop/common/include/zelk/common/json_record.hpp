// Strict records over the one JSON reader. A record is a plain struct that lists its fields once;
// reading, writing and every error text ("unknown field `x`, expected one of `a`, `b`",
// "missing field `k`", "duplicate field `k`", "invalid type: …, expected struct Name",
// "invalid length 9, expected struct Name with 10 elements" …) follow from that list.
//
// Declaring a record:
//
//   struct Endpoint {
//     std::string host;
//     std::uint16_t port = 0;
//     static constexpr std::string_view json_name = "Endpoint";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("host", &Endpoint::host), json::field("port", &Endpoint::port)};
//     }
//   };
//
// Fields are required unless flagged: `Optional` may be left out of the object, `Defaulted` may
// also be missing from the end of the array form, `Nullable` also takes null (the member is then a
// std::optional left empty), `SkipIfNone` leaves an empty optional out when writing. Absent fields
// keep the member's default initialiser. A record also reads from an array of its values in field
// order unless it sets `static constexpr bool json_array_form = false`. Keys the record does not
// list are refused ("unknown field") unless it sets `static constexpr bool json_skip_unknown_fields
// = true`, which reads and drops them (a record that later versions may extend).
//
// Enumerations specialise `EnumNames<E>` with their names in value order; they read from the
// exact name or from a one-key object {name: null}, and write as the name.
//
// A type with its own wire form (a tagged union, a secret) specialises `Codec<T>`.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::common::json {

enum FieldFlags : unsigned {
  Required = 0,
  Optional = 1,
  Defaulted = 2 | 1,
  Nullable = 4,
  SkipIfNone = 8,
};

template <class Owner, class M>
struct Field {
  std::string_view key;
  M Owner::*member;
  unsigned flags = Required;
  using owner_type = Owner;
  using member_type = M;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member, unsigned flags = Required) {
  return Field<Owner, M>{key, member, flags};
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class E>
struct EnumNames;  // { static constexpr std::string_view name; static constexpr std::array names; }

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
  EnumNames<E>::name;
};

template <class T>
struct Codec;

// --- primitive codecs -------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Reader& r, std::string& out) {
    out.clear();
    return r.read_string_into(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Result<void> read(Reader& r, bool& out) {
    if (r.peek() != Token::Bool) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected)));
    auto v = r.read_bool();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// Integers take JSON integers only (no fraction or exponent), within the type's range.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected = detail::int_name<I>();
  static Result<void> read(Reader& r, I& out) {
    if (r.peek() != Token::Number) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected)));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    using L = std::numeric_limits<I>;
    switch (n->kind) {
      case Number::Kind::Unsigned:
        if (n->u <= static_cast<std::uint64_t>(L::max())) {
          out = static_cast<I>(n->u);
          return {};
        }
        break;
      case Number::Kind::Negative:
        if constexpr (std::is_signed_v<I>) {
          if (n->i >= static_cast<std::int64_t>(L::min())) {
            out = static_cast<I>(n->i);
            return {};
          }
        }
        break;
      case Number::Kind::Float:
        return std::unexpected(r.data_error(texts::invalid_type(r.describe(*n), expected)));
    }
    return std::unexpected(r.data_error(texts::invalid_value(r.describe(*n), expected)));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.sint(v);
    else w.uint(v);
  }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Result<void> read(Reader& r, Value& out) {
    auto v = r.read_value(true);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class U>
struct Codec<std::optional<U>> {
  static constexpr std::string_view expected = Codec<U>::expected;
  static Result<void> read(Reader& r, std::optional<U>& out) {
    out.emplace();
    auto res = Codec<U>::read(r, *out);
    if (!res) out.reset();
    return res;
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) Codec<U>::write(w, *v);
    else w.null();
  }
};

// An object of name to value. A name given twice keeps the later entry (a record that must refuse
// repeated names reads its members as fields instead).
template <class U>
struct Codec<std::map<std::string, U>> {
  static constexpr std::string_view expected = "a map";
  static Result<void> read(Reader& r, std::map<std::string, U>& out) {
    out.clear();
    if (r.peek() != Token::Object) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected)));
    if (auto b = r.begin_object(); !b) return b;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      Reader::DepthScope scope(r);
      if (auto d = r.check_value_depth(); !d) return d;
      U entry{};
      if (auto e = Codec<U>::read(r, entry); !e) return e;
      out.insert_or_assign(std::move(**key), std::move(entry));
    }
  }
  static void write(Writer& w, const std::map<std::string, U>& v) {
    w.begin_object();
    for (const auto& [k, entry] : v) {
      w.key(k);
      Codec<U>::write(w, entry);
    }
    w.end_object();
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static constexpr std::string_view expected = "a sequence";
  static Result<void> read(Reader& r, std::vector<U>& out) {
    out.clear();
    if (r.peek() != Token::Array) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected)));
    if (auto b = r.begin_array(); !b) return b;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      Reader::DepthScope scope(r);
      if (auto d = r.check_value_depth(); !d) return d;
      U item{};
      if (auto e = Codec<U>::read(r, item); !e) return e;
      out.push_back(std::move(item));
    }
  }
  static void write(Writer& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<U>::write(w, e);
    w.end_array();
  }
};

// A pair reads from a two-element array [first, second] and writes as one.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static Result<void> read(Reader& r, std::pair<A, B>& out) {
    if (r.peek() != Token::Array) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected)));
    if (auto b = r.begin_array(); !b) return b;
    std::size_t count = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      Reader::DepthScope scope(r);
      if (auto d = r.check_value_depth(); !d) return d;
      Result<void> res;
      if (count == 0) res = Codec<A>::read(r, out.first);
      else if (count == 1) res = Codec<B>::read(r, out.second);
      else res = r.skip_value();  // counted for the length error
      if (!res) return res;
      ++count;
    }
    if (count != 2) return std::unexpected(r.data_error(texts::invalid_length(count, expected)));
    return {};
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

// --- enumerations -----------------------------------------------------------------------------

template <NamedEnum E>
struct EnumText {
  static constexpr std::string_view name(E e) { return EnumNames<E>::names[static_cast<std::size_t>(e)]; }
  static std::optional<E> parse(std::string_view s) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
  }
};

namespace detail {
// Reads a unit variant from its exact name or from a one-key object {name: null} and gives its
// index in `names`; none when the value is of neither kind (the caller words that error).
inline std::optional<Result<std::size_t>> read_variant_name(Reader& r, std::span<const std::string_view> names,
                                                            std::string_view expected_text) {
  auto index_of = [&](std::string_view s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  Token t = r.peek();
  if (t == Token::String) {
    // Read into wiped storage: in a record of secrets a damaged variant may be a token.
    SecretString s;
    if (auto read = r.read_string_into(s); !read) return std::unexpected(read.error());
    auto v = index_of(s.view());
    if (!v)
      return std::unexpected(r.data_error(r.quotes_values() ? texts::unknown_variant(s.view(), names)
                                                            : texts::unknown_unquoted_variant(names)));
    return *v;
  }
  if (t != Token::Object) return std::nullopt;
  // {name: null}: the externally tagged form of a unit variant.
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.data_error(texts::invalid_type("map", expected_text)));
  auto v = index_of(**key);
  if (!v)
    return std::unexpected(r.data_error(r.quotes_values() ? texts::unknown_variant(**key, names)
                                                          : texts::unknown_unquoted_variant(names)));
  {
    Reader::DepthScope scope(r);
    if (auto d = r.check_value_depth(); !d) return std::unexpected(d.error());
    if (r.peek() != Token::Null) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), "unit variant")));
    if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  }
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error(ErrorKind::Syntax, "expected `}`"));
  return *v;
}
}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
  static inline const std::string expected_text = "enum " + std::string(EnumNames<E>::name);
  static constexpr std::string_view expected = EnumNames<E>::name;
  static Result<void> read(Reader& r, E& out) {
    const auto& names = EnumNames<E>::names;
    auto index = detail::read_variant_name(r, std::span<const std::string_view>(names.data(), names.size()), expected_text);
    if (!index) return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected_text)));
    if (!*index) return std::unexpected(index->error());
    out = static_cast<E>(**index);
    return {};
  }
  static void write(Writer& w, E v) { w.string(EnumText<E>::name(v)); }
};

// --- records ----------------------------------------------------------------------------------

namespace detail {

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::json_fields())>;
}

template <Record T>
const auto& field_names() {
  static const auto names = [] {
    std::array<std::string_view, field_count<T>()> out{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((out[i++] = f.key), ...); }, T::json_fields());
    return out;
  }();
  return names;
}

template <class F, class T>
Result<void> read_field(Reader& r, const F& f, T& rec) {
  using M = typename F::member_type;
  Reader::DepthScope scope(r);
  if (auto d = r.check_value_depth(); !d) return d;
  if (f.flags & Nullable) {
    if (r.peek() == Token::Null) {
      if (auto n = r.read_null(); !n) return n;
      if constexpr (requires(M m) { m.reset(); }) (rec.*(f.member)).reset();
      return {};
    }
  }
  return Codec<M>::read(r, rec.*(f.member));
}

template <class T, class Fn>
bool visit_field(std::size_t index, Fn&& fn) {
  std::size_t i = 0;
  bool done = false;
  std::apply([&](const auto&... f) { ((i++ == index ? (fn(f), done = true) : false), ...); }, T::json_fields());
  return done;
}

template <Record T>
constexpr bool allows_array_form() {
  if constexpr (requires { T::json_array_form; }) return T::json_array_form;
  else return true;
}

template <Record T>
constexpr bool skips_unknown_fields() {
  // A misspelt flag would be ignored without a word and the record would refuse what it meant to
  // skip; the spelling two branches once used is refused at compile time.
  static_assert(!requires { T::json_skip_unknown; }, "the flag is spelt json_skip_unknown_fields");
  if constexpr (requires { T::json_skip_unknown_fields; }) return T::json_skip_unknown_fields;
  else return false;
}

}  // namespace detail

// Whether a value of T holds secrets: a `SecretString` anywhere in it, or a member whose codec
// says so (`static constexpr bool holds_secrets = true`, as the codecs of wiped wire texts do).
// Such values are always read in the secret mode of `Bounds::secret_input`, whatever the caller
// asked, so that no refusal of a record of tokens, keys or codes can quote one of them.
template <class T>
constexpr bool holds_secrets();

namespace detail {
template <class T>
struct Contained {
  static constexpr bool holds = false;
};
template <class U>
struct Contained<std::optional<U>> {
  static constexpr bool holds = holds_secrets<U>();
};
template <class U>
struct Contained<std::vector<U>> {
  static constexpr bool holds = holds_secrets<U>();
};
template <class U>
struct Contained<std::map<std::string, U>> {
  static constexpr bool holds = holds_secrets<U>();
};
template <class A, class B>
struct Contained<std::pair<A, B>> {
  static constexpr bool holds = holds_secrets<A>() || holds_secrets<B>();
};
template <class Fields>
struct AnyFieldHoldsSecrets;
template <class... F>
struct AnyFieldHoldsSecrets<std::tuple<F...>> {
  static constexpr bool value = (false || ... || holds_secrets<typename F::member_type>());
};
}  // namespace detail

template <class T>
constexpr bool holds_secrets() {
  if constexpr (Record<T>) return detail::AnyFieldHoldsSecrets<decltype(T::json_fields())>::value;
  else if constexpr (detail::Contained<T>::holds) return true;
  else if constexpr (requires { Codec<T>::holds_secrets; }) return Codec<T>::holds_secrets;
  else return false;
}

template <Record T>
struct Codec<T> {
  static inline const std::string expected_text = "struct " + std::string(T::json_name);
  static constexpr std::string_view expected = T::json_name;

  static Result<void> read(Reader& r, T& rec) {
    std::optional<Reader::SecretScope> secret;
    if constexpr (holds_secrets<T>()) secret.emplace(r);
    Token t = r.peek();
    if (t == Token::Object) return read_object(r, rec);
    if (t == Token::Array && detail::allows_array_form<T>()) return read_array(r, rec);
    if (t == Token::End) return std::unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    if (t == Token::Invalid) {
      r.describe_next();
      return std::unexpected(r.error(ErrorKind::Syntax, "expected value"));
    }
    return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), expected_text)));
  }

  static void write(Writer& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                const M& m = rec.*(f.member);
                if constexpr (requires { m.has_value(); }) {
                  if ((f.flags & SkipIfNone) && !m.has_value()) return;
                }
                w.key(f.key);
                Codec<M>::write(w, m);
              }(),
              ...);
        },
        T::json_fields());
    w.end_object();
  }

 private:
  static constexpr std::size_t N = detail::field_count<T>();

  static Result<void> read_object(Reader& r, T& rec) {
    const auto& names = detail::field_names<T>();
    std::bitset<N> seen;
    // Keys the record skips are remembered too: a key given twice makes the record unreadable
    // whether the record lists it or not.
    std::set<std::string, std::less<>> skipped;
    if (auto b = r.begin_object(); !b) return b;
    while (true) {
      auto key = r.next_key_view();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i)
        if (names[i] == **key) index = i;
      if (index == N) {
        if constexpr (detail::skips_unknown_fields<T>()) {
          if (!skipped.emplace(**key).second)
            return std::unexpected(r.error(ErrorKind::Duplicate, texts::duplicate_field(**key)));
          Reader::DepthScope scope(r);
          if (auto d = r.check_value_depth(); !d) return d;
          if (auto skipped = r.skip_value(); !skipped) return skipped;
          continue;
        }
        return std::unexpected(r.data_error(texts::unknown_field(**key, names)));
      }
      if (seen[index]) return std::unexpected(r.error(ErrorKind::Duplicate, texts::duplicate_field(**key)));
      seen[index] = true;
      Result<void> res;
      detail::visit_field<T>(index, [&](const auto& f) { res = detail::read_field(r, f, rec); });
      if (!res) return res;
    }
    Result<void> res;
    for (std::size_t i = 0; i < N && res; ++i) {
      if (seen[i]) continue;
      detail::visit_field<T>(i, [&](const auto& f) {
        if (!(f.flags & Optional)) res = std::unexpected(r.data_error(texts::missing_field(f.key)));
      });
    }
    return res;
  }

  static Result<void> read_array(Reader& r, T& rec) {
    if (auto b = r.begin_array(); !b) return b;
    std::size_t i = 0;
    for (; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // The rest may be missing only when every remaining field is defaulted.
        Result<void> res;
        for (std::size_t j = i; j < N && res; ++j) {
          detail::visit_field<T>(j, [&](const auto& f) {
            if ((f.flags & Defaulted) != Defaulted)
              res = std::unexpected(r.data_error(texts::invalid_length(i, texts::struct_with_elements(T::json_name, N))));
          });
        }
        return res;
      }
      Result<void> res;
      detail::visit_field<T>(i, [&](const auto& f) { res = detail::read_field(r, f, rec); });
      if (!res) return res;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.peek_error(ErrorKind::Syntax, "trailing characters"));
    return {};
  }
};

// --- entry points -----------------------------------------------------------------------------

// Reads one complete document holding exactly one value of T (only white space after it).
template <class T>
Result<T> read_document(std::string_view bytes, Bounds bounds = {}) {
  if constexpr (holds_secrets<T>()) bounds.secret_input = true;
  Reader r(bytes, bounds);
  T out{};
  if (auto res = Codec<T>::read(r, out); !res) return std::unexpected(res.error());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

template <class T>
Result<T> read_document(std::span<const std::uint8_t> bytes, Bounds bounds = {}) {
  return read_document<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), bounds);
}

// Reads a T from a loose value already parsed (errors carry no position).
template <class T>
Result<T> from_value(const Value& v) {
  std::string text = dump_compact(v);
  auto res = read_document<T>(text);
  if (!res) {
    Error e = res.error();
    e.line = e.column = 0;
    return std::unexpected(e);
  }
  return res;
}

template <class T>
std::string write_document(const T& v, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Equality of records field by field (every Record declares its fields, so this needs no
// hand-written operator==).
template <Record T>
bool fields_equal(const T& a, const T& b) {
  return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); }, T::json_fields());
}

}  // namespace zelk::common::json

namespace zelk::common::json {

// Secret texts read straight into wiped storage; nothing of them passes through a plain string.
template <>
struct Codec<SecretString> {
  static constexpr std::string_view expected = "a string";
  static constexpr bool holds_secrets = true;
  static Result<void> read(Reader& r, SecretString& out) {
    out.clear();
    auto res = r.read_string_into(out);
    if (!res) out.clear();
    return res;
  }
  static void write(Writer& w, const SecretString& v) { w.string(v.view()); }
};

}  // namespace zelk::common::json
