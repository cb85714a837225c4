/*
 * Pins down the JSON layer from both ends: text read into records or loose values, and both
 * written back as text. Records describe themselves through `json_name`, `json_fields` and
 * optional switches, and reading one is expected to give either the filled record or an error with
 * a kind, a message and a position. Most tests are tables of input and exact expected text, so a
 * changed wording or column shows up at once. Further tests hold the limits on depth and quoted
 * length, number ranges, the silence about input to records with secrets, and the agreement of the
 * two escaping routines.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/json_write.hpp"

namespace json = zelk::common::json;

namespace {

enum class Color { Red, Green, Blue };

// The two widths differ on purpose of the checks below: refusals name the type as u16 or u32. The
// order in `json_fields` is also the order of the array form, so [3,7] is x = 3, y = 7.
struct Point {
  std::uint16_t x = 0;
  std::uint32_t y = 0;
  static constexpr std::string_view json_name = "Point";
  static constexpr auto json_fields() { return std::tuple{json::field("x", &Point::x), json::field("y", &Point::y)}; }
  bool operator==(const Point&) const = default;
};

// Each optional member has its own rule. `note` must be present but may be null. `delta` may be
// missing, yet an explicit null is refused, and it is left out when written empty. `tags` may be
// missing and is written as [] when empty. Moving a field in the list changes both the array form
// and the written order.
struct Sample {
  std::string name;
  Color color = Color::Red;
  Point at;
  std::optional<std::string> note;
  std::optional<std::int64_t> delta;
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Sample::name), json::field("color", &Sample::color),
                      json::field("at", &Sample::at), json::field("note", &Sample::note, json::Nullable),
                      json::field("delta", &Sample::delta, json::Defaulted | json::SkipIfNone),
                      json::field("tags", &Sample::tags, json::Defaulted)};
  }
};

struct NoArray {
  bool on = false;
  // Turns off the positional form, so `[true]` is refused as a sequence although its one element
  // would fit.
  static constexpr bool json_array_form = false;
  static constexpr std::string_view json_name = "NoArray";
  static constexpr auto json_fields() { return std::tuple{json::field("on", &NoArray::on)}; }
};

// A record another program writes and may extend.
struct Open {
  std::uint32_t pid = 0;
  // Without this switch an unlisted member is an error, as it is for Sample and Point.
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr std::string_view json_name = "Open";
  static constexpr auto json_fields() { return std::tuple{json::field("pid", &Open::pid)}; }
};

}  // namespace

// The specialization stands outside the unnamed namespace because it belongs to the library's
// template, and ahead of the tests because it must be declared before a use would instantiate the
// general one.
template <>
struct zelk::common::json::EnumNames<Color> {
  static constexpr std::string_view name = "Color";
  // Names go by position: Color::Green has value 1 and takes names[1], "green". A new enumerator
  // needs its name at the same index.
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // Members come in another order than declared, with blanks around the document, and `delta` and
  // `tags` are absent.
  auto a = json::read_document<Sample>(R"( {"at":{"y":7,"x":3},"color":"green","name":"n","note":null} )");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->color, Color::Green);
  EXPECT_EQ(a->at, (Point{3, 7}));
  EXPECT_FALSE(a->note);
  EXPECT_FALSE(a->delta);

  // The array form nests: [1,2] fills the Point by position. An enum may also be an object with
  // the variant as its one key and null as the value, here {"blue":null}.
  auto b = json::read_document<Sample>(R"(["n",{"blue":null},[1,2],"hi",-5,["t"]])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->color, Color::Blue);
  EXPECT_EQ(b->note, "hi");
  EXPECT_EQ(b->delta, -5);
  EXPECT_EQ(b->tags, std::vector<std::string>{"t"});

  // A signed field takes "-0" as zero.
  auto z = json::read_document<Sample>(R"(["n","red",[0,0],null,-0])");
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->delta, 0);

  // Defaulted fields may be missing from the end of the array form.
  auto c = json::read_document<Sample>(R"(["n","red",[1,2],null])");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->delta);
}

TEST(JsonRecord, AnOpenRecordSkipsWhatItDoesNotList) {
  auto a = json::read_document<Open>(R"({"x":{"deep":[1,{"y":2}]},"pid":3,"y":"again","z":{"x":1}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->pid, 3u);
  // Its own fields keep every rule: given twice, missing, or an unknown member that is not JSON;
  // and a member it skips may not be given twice either, not even with the same value or spelt
  // with an escape.
  struct Case {
    const char* input;
    const char* text;
  };
  // A repeated name is reported at the colon behind it: in the first input the second "pid" ends
  // at column 14 and the colon is column 15. A missing field is reported at the closing brace,
  // column 7 of the second input.
  const Case cases[] = {
      {R"({"pid":3,"pid":4})", "duplicate field `pid` at line 1 column 15"},
      {R"({"x":1})", "missing field `pid` at line 1 column 7"},
      {R"({"x":{"deep":[1]},"pid":3,"x":"again"})", "duplicate field `x` at line 1 column 30"},
      {R"({"x":1,"pid":3,"x":1})", "duplicate field `x` at line 1 column 19"},
      {R"({"x":1,"\u0078":2,"pid":3})", "duplicate field `x` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto read = json::read_document<Open>(c.input);
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().text(), c.text) << c.input;
  }
  // The kind is checked besides the text, so callers can tell a repeat apart without parsing the
  // message.
  EXPECT_EQ(json::read_document<Open>(R"({"x":1,"pid":3,"x":1})").error().kind, json::ErrorKind::Duplicate);
  EXPECT_FALSE(json::read_document<Open>(R"({"x":tru,"pid":3})"));
}

// Each input has one fault that must win, with its exact words and place. Columns count bytes from
// 1, and a value of the wrong type or range is reported at its last byte: in `{"name":1}` that is
// column 9, and 65536 fills columns 37 to 41 and is reported at 41.
TEST(JsonRecord, RefusalTexts) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {R"({"name":"n","color":"red","at":[1,2],"note":null,"x":1})",
       "unknown field `x`, expected one of `name`, `color`, `at`, `note`, `delta`, `tags` at line 1 column 53"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"n","color":"red","at":[1,2]})", "missing field `note` at line 1 column 37"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 25"},
      {R"({"name":"n","color":"red","at":{"x":65536,"y":0}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 41"},
      {R"({"name":"n","color":"red","at":{"x":-1,"y":0}})", "invalid value: integer `-1`, expected u16 at line 1 column 38"},
      // Unsigned fields take digits only: no sign at all, not even on zero.
      {R"({"name":"n","color":"red","at":{"x":-0,"y":0}})", "invalid value: integer `-0`, expected u16 at line 1 column 38"},
      {R"({"name":"n","color":"red","at":{"x":0,"y":-0}})", "invalid value: integer `-0`, expected u32 at line 1 column 44"},
      {R"({"name":"n","color":"red","at":{"x":80.0,"y":0}})",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 40"},
      {R"({"name":"n","color":"red","at":{"x":8e1,"y":0}})",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 39"},
      {R"({"name":"n","color":"red","at":{"x":"80","y":0}})",
       "invalid type: string \"80\", expected u16 at line 1 column 40"},
      {R"({"name":"n","color":"red","at":[1]})", "invalid length 1, expected struct Point with 2 elements at line 1 column 34"},
      {R"({"name":"n","color":"red","at":[1,2,3]})", "trailing characters at line 1 column 37"},
      {R"({"name":"n","color":"red","at":"p"})", "invalid type: string \"p\", expected struct Point at line 1 column 34"},
      {R"(["n","red"])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 11"},
      {R"({"name":"n","color":"red","at":[1,2],"note":null} x)", "trailing characters at line 1 column 51"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"name":"n","color":"red","at":[1,2],"note":null,"delta":null})",
       "invalid type: null, expected i64 at line 1 column 61"},
      {"\n\n  {\"name\" 1}", "expected `:` at line 3 column 11"},
  };
  for (const auto& c : cases) {
    auto r = json::read_document<Sample>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
  auto no_array = json::read_document<NoArray>("[true]");
  ASSERT_FALSE(no_array);
  // `message` is the wording alone; text() adds the line and column.
  EXPECT_EQ(no_array.error().message, "invalid type: sequence, expected struct NoArray");
}

// A refusal repeats part of the input, so the quoted part has to be limited or a 1 MiB key would
// give a 1 MiB message. The limit applies to field names, enum variants and string values alike.
TEST(JsonRecord, QuotedInputIsBounded) {
  const std::string huge(1 << 20, 'k');
  const std::string cut = std::string(json::texts::kQuotedBytes, 'k') + "\u2026";
  std::string e_acute;
  // The cut is counted in bytes: the first 128 of these 200 are 64 whole characters, followed by
  // the ellipsis.
  for (int i = 0; i < 100; ++i) e_acute += "\xc3\xa9";  // 200 bytes of two-byte characters
  struct Case {
    std::string input;
    std::string starts;
  };
  // The last case sits exactly on the limit: 128 bytes are quoted in full, without an ellipsis. In
  // the fourth the repeated `name` comes before the huge key and is reported first.
  const Case cases[] = {
      {"{\"" + huge + "\":1}", "unknown field `" + cut + "`, expected one of `name`"},
      {R"({"name":"n","color":")" + huge + "\"}", "unknown variant `" + cut + "`, expected one of `red`"},
      {R"({"name":"n","color":"red","at":{"x":")" + huge + "\"}}", "invalid type: string \"" + cut + "\", expected u16"},
      {"{\"name\":\"n\",\"name\":\"n\",\"" + huge + "\":1}", "duplicate field `name`"},
      {"{\"" + e_acute + "\":1}", "unknown field `" + e_acute.substr(0, 128) + "\u2026`"},
      {"{\"" + std::string(128, 'k') + "\":1}", "unknown field `" + std::string(128, 'k') + "`, expected"},
  };
  for (const auto& c : cases) {
    auto r = json::read_document<Sample>(c.input);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    // The starts checked below would also match a message that ran on, so the total length is
    // bounded as well.
    EXPECT_LT(text.size(), 400u);
    EXPECT_EQ(text.substr(0, c.starts.size()), c.starts);
  }
  // Loose values have no field list, so a repeated key is the way to get a long name quoted here.
  auto loose = json::read_value("{\"" + huge + "\":1,\"" + huge + "\":2}");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message, "duplicate field `" + cut + "`");
}

// One name stands alone, two are joined by "or", and the "one of" list seen in the other tests
// begins at three. A count of one takes the singular "element".
TEST(JsonRecord, ExpectationListForms) {
  std::string_view two[] = {"a", "b"};
  std::string_view one[] = {"a"};
  EXPECT_EQ(json::texts::unknown_field("z", two), "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(json::texts::unknown_field("z", one), "unknown field `z`, expected `a`");
  EXPECT_EQ(json::texts::struct_with_elements("X", 1), "struct X with 1 element");
}

// `delta` is empty and disappears, while `note` is written as null and `tags` as []. The quote,
// the backslash and control bytes are escaped; the slash and the é are left as they are.
// 4294967295 is the largest u32.
TEST(JsonRecord, WritesCompactInFieldOrder) {
  Sample s;
  s.name = "q\"\\\n/é\x01";
  s.color = Color::Blue;
  s.at = {1, 4294967295u};
  EXPECT_EQ(json::write_document(s),
            "{\"name\":\"q\\\"\\\\\\n/é\\u0001\",\"color\":\"blue\",\"at\":{\"x\":1,\"y\":4294967295},\"note\":null,\"tags\":[]}");
  // Reading the output back works without `delta` because that field may be missing.
  auto back = json::read_document<Sample>(json::write_document(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, s.name);
  EXPECT_TRUE(json::fields_equal(back->at, s.at));
}

// The default allows 127 containers inside each other and refuses the 128th, even when it is
// empty.
TEST(JsonReader, NestingBound) {
  auto nested = [](int n, std::string inner) { return std::string(n, '[') + inner + std::string(n, ']'); };
  EXPECT_TRUE(json::read_value(nested(127, "1")));
  auto deep = json::read_value(nested(128, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, json::ErrorKind::Depth);

  // `max_nesting` is set far out of the way so that `max_value_depth` alone decides. The outermost
  // value has depth 0: the innermost of 33 arrays is at depth 32 and passes, a 34th would be at
  // 33, and so would a 1 inside the 33rd.
  json::Bounds strict{.max_nesting = 1000, .max_value_depth = 32};
  EXPECT_TRUE(json::read_value(nested(33, ""), strict));
  EXPECT_FALSE(json::read_value(nested(34, ""), strict));
  EXPECT_FALSE(json::read_value(nested(33, "1"), strict));
}

// Runs `fn` on a thread of its own with a small stack: a reader that recursed as deep as its
// input asks would overflow it long before the texts below end.
template <class Fn>
void on_small_stack(Fn fn) {
  // pthread_create takes a plain function and one pointer, so the callable travels in a struct
  // whose static member unpacks it. std::thread offers no way to choose the stack size.
  struct Job {
    Fn fn;
    static void* run(void* self) {
      static_cast<Job*>(self)->fn();
      return nullptr;
    }
  } job{std::move(fn)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // For the 100,000 levels used below, 262,144 bytes leave under three bytes a level, far less
  // than any stack frame.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, &Job::run, &job), 0);
  pthread_attr_destroy(&attributes);
  // `job` lives in this function's frame and the thread works on it through a pointer, so the join
  // must come before the return. It also makes what the thread stored visible to the caller.
  pthread_join(thread, nullptr);
}

// Reading, walking, writing and destroying the values all happen on the small stack, so recursion
// in any of them would crash the test. The thread only records what it saw, and the checks run
// after it has ended.
TEST(JsonReader, DepthCostsNoStack) {
  constexpr std::size_t kDepth = 100'000;
  auto nested = [](std::size_t n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < n; ++i) text += close;
    return text;
  };
  const std::string arrays = nested(kDepth, "[", "1", "]");
  const std::string objects = nested(kDepth, R"({"a":)", "null", "}");
  const json::Bounds unbounded{.max_nesting = kDepth};
  std::vector<std::size_t> depths;
  std::vector<bool> written_back;
  bool refused_past_the_bound = false, skipped = false, skip_refused_a_repeat = false;
  on_small_stack([&] {
    for (const std::string* text : {&arrays, &objects}) {
      auto value = json::read_value(*text, unbounded);
      // A failed read adds nothing to the lists, so the size comparison after the thread reports
      // it.
      if (!value) continue;
      std::size_t depth = 0;
      // Walks inward with a loop, one step per container, and stops at the scalar; the count must
      // therefore be kDepth.
      for (const json::Value* v = &*value; v->is_array() || v->is_object(); ++depth)
        v = v->is_array() ? &v->at(0) : &v->at("a");
      depths.push_back(depth);
      written_back.push_back(json::dump_compact(*value) == *text);
    }
    // One level less than the text needs, so this refusal comes from the bound and not from the
    // stack.
    refused_past_the_bound = json::read_value(arrays, json::Bounds{.max_nesting = kDepth - 1}).error().kind ==
                             json::ErrorKind::Depth;
    // Skipping builds no value and so takes its own way through the text; finish() then confirms
    // that nothing is left behind it.
    json::Reader r(objects, unbounded);
    skipped = r.skip_value(true) && r.finish();
    const std::string repeat = nested(kDepth, R"({"a":)", R"({"b":1,"b":2})", "}");
    // The object with the repeated "b" is a level of its own, so the bound is raised by one.
    // Otherwise the depth error would come first and the repeat would not be reached.
    json::Reader again(repeat, json::Bounds{.max_nesting = kDepth + 1});
    auto refused = again.skip_value(true);
    skip_refused_a_repeat = !refused && refused.error().kind == json::ErrorKind::Duplicate;
  });
  EXPECT_EQ(depths, (std::vector<std::size_t>{kDepth, kDepth}));
  EXPECT_EQ(written_back, (std::vector<bool>{true, true}));
  EXPECT_TRUE(refused_past_the_bound);
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(skip_refused_a_repeat);
}

// The reader read without recursion gives what it gave before: members, order, positions.
TEST(JsonReader, NestedValuesAndTheirErrors) {
  // Containers close at different depths and are followed by siblings, which exercises the return
  // to the right parent. Output is sorted by key, so "b" moves behind "a".
  auto v = json::read_value(R"( {"b":[1,{"c":[]},[[]],"x"],"a":{"d":{}},"e":-1.5} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump_compact(*v), R"({"a":{"d":{}},"b":[1,{"c":[]},[[]],"x"],"e":-1.5})");
  // With the last argument false a repeated key is accepted and the later value replaces the
  // earlier one whole, here an object in place of an array.
  auto later = json::read_value(R"({"a":[1],"a":{"b":2}})", {}, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(json::dump_compact(*later), R"({"a":{"b":2}})");
  // Both ways through the text must agree: each input goes to read_value and to skip_value, and
  // text and position have to match. In "[1,[2,]]" the fault is the inner bracket at column 7,
  // reported as a trailing comma.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"a":[1,{"b":1,"b":2}]})", "duplicate field `b` at line 1 column 19"},
      {"[1,[2,]]", "trailing comma at line 1 column 7"},
      {"[[1] 2]", "expected `,` or `]` at line 1 column 6"},
      {R"({"a":[})", "expected value at line 1 column 7"},
      {"[[", "EOF while parsing a list at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto read = json::read_value(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
    json::Reader r(c.text);
    auto skipped = r.skip_value(true);
    ASSERT_FALSE(skipped) << c.text;
    EXPECT_EQ(skipped.error().text(), c.error) << c.text;
  }
}

// Asked for, a lone surrogate escape is kept and written back as that escape; a number beyond
// the double range reads as an infinity. Not asked for, both refuse the text.
TEST(JsonReader, LoneSurrogatesAndInfiniteNumbersOnlyWhenAsked) {
  const json::Bounds page{.lone_surrogates = true, .infinite_numbers = true};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(["\ud800"])", R"(["\ud800"])"},
      {R"(["\uDC00x"])", R"(["\udc00x"])"},
      {R"(["\ud800\ud800"])", R"(["\ud800\ud800"])"},
      {R"(["\ud800\u0041"])", R"(["\ud800A"])"},
      {R"(["\udfff\ud83d\ude00\ud83d"])", "[\"\\udfff\xF0\x9F\x98\x80\\ud83d\"]"},
      {R"({"\udbff":"\\ud800"})", R"({"\udbff":"\\ud800"})"},
      {"[\"\xED\x95\x9C\"]", "[\"\xED\x95\x9C\"]"},  // U+D55C, beside the surrogates, is itself
      {"[1e-400]", "[0.0]"},
  };
  for (const auto& c : cases) {
    auto kept = json::read_value(c.in, page);
    ASSERT_TRUE(kept) << c.in << ": " << kept.error().text();
    EXPECT_EQ(json::dump_compact(*kept), c.out) << c.in;
  }
  // With default bounds these are syntax errors, the same kind as malformed text.
  for (std::string_view refused : {R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])"}) {
    auto r = json::read_value(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind, json::ErrorKind::Syntax) << refused;
  }
  // A plain integer of 401 digits fits neither 64 bits nor a double, so it takes the same path as
  // 1e400.
  const std::string long_integer = "1" + std::string(400, '0');
  for (std::string_view big : {std::string_view("1e400"), std::string_view("-1e999"), std::string_view(long_integer)}) {
    auto n = json::read_value(big, page);
    ASSERT_TRUE(n) << big;
    EXPECT_TRUE(std::isinf(n->get<double>())) << big;
    // The sign must survive: -1e999 becomes negative infinity.
    EXPECT_EQ(std::signbit(n->get<double>()), big.starts_with("-")) << big;
    EXPECT_EQ(json::read_value(big).error().kind, json::ErrorKind::Number) << big;
  }
  // Bytes handed to the byte escape stay as they are.
  std::string raw;
  // These three bytes are what U+D800 would be if encoded like other characters. append_escaped
  // works on bytes and passes them on, while dump_compact above writes a kept lone surrogate as an
  // escape.
  json::append_escaped(raw, "\xED\xA0\x80");
  EXPECT_EQ(raw, "\"\xED\xA0\x80\"");
}

// Integers keep their own types because a double holds only 53 bits exactly: 18446744073709551615
// would round up to 2^64. The two integers are the ends of the unsigned and signed 64-bit ranges.
TEST(JsonReader, NumbersStayExact) {
  auto u = json::read_value("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_number_unsigned());
  EXPECT_EQ(u->get<std::uint64_t>(), 18446744073709551615ull);
  auto i = json::read_value("-9223372036854775808");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->is_number_integer() && !i->is_number_unsigned());
  auto f = json::read_value("1.5");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_number_float());
  auto big = json::read_value("1e400");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, json::ErrorKind::Number);
  EXPECT_TRUE(json::read_value("1e-400"));
  // Out of range is decided by the magnitude, whatever the exponent's sign says.
  const std::string digits309 = "2" + std::string(308, '0');  // 2e308, past the largest double
  // The digits count as well as the exponent: a 1 with 400 zeros and e-80 is 1e320, and 0.0001e313
  // is 1e309, both above the limit of about 1.8e308. One exponent is itself too long for a 64-bit
  // signed integer and must not wrap around to a small one.
  for (const std::string& overflow : {digits309 + "e-0", digits309 + ".5e-0", "-" + digits309 + "E-0",
                                      "1" + std::string(400, '0') + "e-80", std::string("1e99999999999999999999"),
                                      std::string("0.0001e313")}) {
    auto r = json::read_value(overflow);
    ASSERT_FALSE(r) << overflow.substr(0, 20);
    EXPECT_EQ(r.error().kind, json::ErrorKind::Number) << overflow.substr(0, 20);
  }
  // Too small is not an error but reads as zero. 123e-330 is 1.23e-328, below the smallest double
  // of about 4.9e-324. The negative case gives a zero too, and 0.0 compares equal to it whatever
  // its sign.
  for (const std::string& underflow : {std::string("123e-330"), "0." + std::string(400, '0') + "1",
                                       "-1" + std::string(20, '0') + "e-350", std::string("1e-99999999999999999999")}) {
    auto r = json::read_value(underflow);
    ASSERT_TRUE(r) << underflow.substr(0, 20);
    EXPECT_EQ(r->get<double>(), 0.0) << underflow.substr(0, 20);
  }
  auto minus_zero = json::read_value("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_EQ(*minus_zero, 0);
  // Several of these are extensions that lenient parsers accept, such as comments, NaN, single
  // quotes and trailing commas; here the grammar is kept strictly.
  for (const char* bad : {"01", "-", "1.", ".5", "1e", "+1", "NaN", "'a'", "// c\n1", "[1,]", "{\"a\":1,}", "tru"})
    EXPECT_FALSE(json::read_value(bad)) << bad;
}

TEST(JsonReader, StringsDecodeAcrossPlainRunsEscapesAndWideCharacters) {
  // Some literals are split, as in "\xac" "5", because a hex escape in C++ runs on over any hex
  // digits that follow and would swallow the 5.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {R"("a\"b\\c\/d\n")", "a\"b\\c/d\n"},
      {"\"caf\xc3\xa9 \xe2\x82\xac" "5\"", "caf\xc3\xa9 \xe2\x82\xac" "5"},
      {R"("x\u0041y\ud83d\ude00z")", "xAy\xf0\x9f\x98\x80z"},
      {"\"\x7f~ \"", "\x7f~ "},
  };
  for (const auto& [input, decoded] : cases) {
    auto v = json::read_value(input);
    ASSERT_TRUE(v) << input;
    EXPECT_EQ(v->get<std::string>(), decoded) << input;
  }
  // A fault right after a plain run is reported where it is.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"\"abc\xff\"", "invalid unicode code point at line 1 column 5"},
      {"\"abc\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"abc\\q\"", "invalid escape at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& [input, text] : faults) {
    auto v = json::read_value(input);
    ASSERT_FALSE(v) << input;
    EXPECT_EQ(v.error().text(), text) << input;
  }
}

TEST(JsonReader, DuplicatesComparedAfterUnescaping) {
  auto dup = json::read_value(R"({"a":1,"\u0061":1})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, json::ErrorKind::Duplicate);
  auto later = json::read_value(R"({"a":1,"a":2})", {}, false);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["a"], 2);
}

TEST(JsonRecords, EscapedMemberNamesAreTheNamesTheySpell) {
  // Plain names are matched where they stand in the input, escaped ones once decoded; an inner
  // record's escaped names come between an outer name and its value's end.
  auto read = json::read_document<Sample>(
      R"({"name":"x","color":"blue","at":{"x":1,"y":2},"note":null,"tágs":[]})");
  EXPECT_FALSE(read);
  // rfind from position 0 asks whether the message starts this way; the list of expected names
  // behind it is left open.
  EXPECT_EQ(read.error().message.rfind("unknown field `t\xC3\xA1gs`", 0), 0u) << read.error().message;
  auto good = json::read_document<Sample>(R"({"name":"x","color":"blue","at":{"x":1,"y":2},"note":null})");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->name, "x");
  EXPECT_EQ(good->at, (Point{1, 2}));
  const char* twice[] = {R"({"name":"a","name":"b"})", R"({"name":"a","name":"b"})",
                         R"({"name":"a","name":"b"})"};
  for (const char* input : twice) {
    auto dup = json::read_document<Sample>(input);
    ASSERT_FALSE(dup) << input;
    EXPECT_EQ(dup.error().kind, json::ErrorKind::Duplicate) << input;
  }
}

TEST(JsonWriter, PrettyAndSorted) {
  // In a braced list, pairs that begin with a string become object members, while {1, "x"} begins
  // with a number and becomes an array. Empty containers are named outright because {} would not
  // say which is meant.
  json::Value v = {{"b", 1}, {"a", {{"z", json::Value::array()}, {"y", json::Value::object()}}}, {"c", {1, "x"}}};
  EXPECT_EQ(json::dump_compact(v), R"({"a":{"y":{},"z":[]},"b":1,"c":[1,"x"]})");
  // Empty containers stay on one line as {} and [] instead of opening an indented block.
  EXPECT_EQ(json::dump_pretty(v), "{\n  \"a\": {\n    \"y\": {},\n    \"z\": []\n  },\n  \"b\": 1,\n  \"c\": [\n    1,\n    \"x\"\n  ]\n}");
  // The ".0" is kept so that the text reads back as a floating point number and not as an integer.
  EXPECT_EQ(json::dump_compact(json::Value(80.0)), "80.0");
  EXPECT_EQ(json::dump_compact(json::Value(1e21)), "1e21");
}

namespace {
// The smallest record with a secret; the other records reach one through it or through a list.
struct Token {
  zelk::common::SecretString value;
  static constexpr std::string_view json_name = "Token";
  static constexpr auto json_fields() { return std::tuple{json::field("value", &Token::value)}; }
};
}  // namespace

namespace {
// Secrets inside plain records: a list of tokens beside a plain number and text.
struct Keyring {
  // `v` and `label` are not secret themselves, yet refusals about them are also kept free of
  // input, since the rule covers the whole record.
  std::uint8_t v = 0;
  std::vector<Token> tokens;
  std::optional<std::string> label;
  static constexpr std::string_view json_name = "Keyring";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    return std::tuple{json::field("v", &Keyring::v), json::field("tokens", &Keyring::tokens),
                      json::field("label", &Keyring::label, json::Optional)};
  }
};
// Holds its secrets directly in a list, without a record in between.
struct Codes {
  std::vector<zelk::common::SecretString> codes;
  static constexpr std::string_view json_name = "Codes";
  static constexpr auto json_fields() { return std::tuple{json::field("codes", &Codes::codes)}; }
};
// The secret lies several layers down here: optional, record, list, record.
struct Holder {
  std::optional<Keyring> keyring;
  static constexpr std::string_view json_name = "Holder";
  static constexpr auto json_fields() { return std::tuple{json::field("keyring", &Holder::keyring)}; }
};
// Settled at compile time from the field types, looking through lists, optionals and inner
// records. A new field that holds a secret therefore changes how its record is read without any
// switch being set.
static_assert(json::holds_secrets<Token>() && json::holds_secrets<Keyring>() && json::holds_secrets<Codes>() &&
              json::holds_secrets<Holder>() && json::holds_secrets<std::vector<zelk::common::SecretString>>());
static_assert(!json::holds_secrets<Sample>() && !json::holds_secrets<Open>() &&
              !json::holds_secrets<std::vector<std::string>>());
}  // namespace

// A record that holds a secret anywhere inside is read as secret input whatever its caller asked:
// no refusal quotes a string or number of it, though the plain records still do.
TEST(JsonRecord, RecordsHoldingSecretsNeverQuoteTheirInput) {
  // The expected texts name the type, the expectation and the position, and leave out the value
  // itself. In the third case 4096 does not fit u8, which ends at 255, and the number is withheld
  // although `v` is a plain field.
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"tokens":"tok-1234"})", "invalid type: string, expected a sequence at line 1 column 26"},
      {R"({"v":"tok-1234","tokens":[]})", "invalid type: string, expected u8 at line 1 column 15"},
      {R"({"v":4096,"tokens":[]})", "invalid value: integer, expected u8 at line 1 column 9"},
      {R"({"v":1,"tokens":[{"value":1234}]})", "invalid type: integer, expected a string at line 1 column 30"},
      {R"({"v":1,"tokens":["tok-1234"]})", "invalid type: string, expected struct Token at line 1 column 27"},
      {R"({"v":1,"tokens":[],"label":["tok-1234"]})", "invalid type: sequence, expected a string at line 1 column 28"},
      {R"({"v":1,"tokens":[],"label":7})", "invalid type: integer, expected a string at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto read = json::read_document<Keyring>(c.input);
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().text(), c.text) << c.input;
    // The same input one level deeper must give the same words. Only the message is compared,
    // because the wrapper `{"keyring":` puts 11 more bytes in front and shifts the column.
    auto nested = json::read_document<Holder>(R"({"keyring":)" + c.input + "}");
    ASSERT_FALSE(nested) << c.input;
    EXPECT_EQ(nested.error().message, read.error().message) << c.input;
  }
  EXPECT_EQ(json::read_document<Codes>(R"({"codes":"ABCD-EFGH"})").error().message,
            "invalid type: string, expected a sequence");
  // A list of secrets at the top of the document is covered too, with no record around it.
  EXPECT_EQ(json::read_document<std::vector<zelk::common::SecretString>>(R"("ABCD-EFGH")").error().message,
            "invalid type: string, expected a sequence");
  // Read through a reader of plain input, the record of secrets is still read as secret input,
  // and the reader quotes again once the record is behind it.
  json::Reader reader(R"([{"v":1,"tokens":"tok-1234"},"plain"])");
  ASSERT_TRUE(reader.begin_array());
  // The element has to be announced by next_element before its codec may read it.
  ASSERT_TRUE(reader.next_element().value());
  Keyring keyring;
  // This read fails partway, so the next check also shows that quoting is switched back on when a
  // record of secrets ends in an error.
  EXPECT_EQ(json::Codec<Keyring>::read(reader, keyring).error().message, "invalid type: string, expected a sequence");
  EXPECT_TRUE(reader.quotes_values());
  // Plain records keep quoting what they refuse.
  EXPECT_EQ(json::read_document<Open>(R"({"pid":"tok-1234"})").error().message,
            "invalid type: string \"tok-1234\", expected u32");
}

TEST(JsonRecord, SecretFields) {
  auto t = json::read_document<Token>(R"({"value":"s\u00e9cret"})");
  ASSERT_TRUE(t);
  // The literal is split because c is a hex digit and would otherwise be read as part of \xA9.
  EXPECT_EQ(t->value.view(), "s\xC3\xA9" "cret");
  EXPECT_EQ(json::write_document(*t), "{\"value\":\"s\xC3\xA9" "cret\"}");
  EXPECT_FALSE(json::read_document<Token>(R"({"value":"abc)"));
}

namespace {
struct Extensible {
  std::uint8_t v = 0;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr std::string_view json_name = "Extensible";
  static constexpr auto json_fields() { return std::tuple{json::field("v", &Extensible::v)}; }
};
}  // namespace

TEST(JsonRecord, SkipsUnknownFieldsOnlyWhenAsked) {
  // Unknown members stand before and after the listed one, so skipping has to leave the reader at
  // the right place both times.
  auto r = json::read_document<Extensible>(R"({"later":{"deep":[1,{"x":null}]},"v":1,"more":"x"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->v, 1);
  // A listed key given twice is still refused, and a skipped value must still be well-formed.
  EXPECT_EQ(json::read_document<Extensible>(R"({"v":1,"v":1})").error().message, "duplicate field `v`");
  EXPECT_FALSE(json::read_document<Extensible>(R"({"later":[1,],"v":1})"));
  EXPECT_EQ(json::read_document<Point>(R"({"x":1,"y":2,"z":3})").error().message,
            "unknown field `z`, expected `x` or `y`");
}

namespace {

// The escaped text as the reader gives it back.
std::string round_trip(std::string_view text) {
  std::string escaped;
  json::append_escaped(escaped, text);
  json::Reader reader(escaped);
  auto back = reader.read_string();
  EXPECT_TRUE(back) << escaped;
  return back ? *back : std::string();
}

}  // namespace

// Every byte that needs an escape, at every place around the sixteen-byte steps of the scan and
// at both ends, comes back as it was; long clean runs are copied whole.
TEST(JsonWriter, EscapesEverySpecialByteWherever) {
  std::string specials = "\"\\";
  for (int c = 0; c < 0x20; ++c) specials.push_back(static_cast<char>(c));
  specials += "\x7f ";  // not escaped: DEL and space pass as they are
  // The lengths lie just below, on and just above multiples of 16, where a block scan hands over
  // to its tail. With every position and 36 different bytes that makes 7236 strings.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (char c : specials) {
        std::string text(length, 'a');
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        ASSERT_EQ(round_trip(text), text) << "length " << length << " at " << at << " byte " << int(c);
      }
    }
  }
  std::string escaped;
  json::append_escaped(escaped, std::string_view("a\"b\\c\nd\x01", 8));
  EXPECT_EQ(escaped, R"("a\"b\\c\nd\u0001")");
  EXPECT_EQ(round_trip("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
  // The extra 5 bytes keep the clean run from ending on a multiple of 16.
  const std::string big(3 * 1024 * 1024 + 5, 'x');
  EXPECT_EQ(round_trip(big + "\t" + big), big + "\t" + big);
}

// Escaping in place gives the very text the appending escape gives, for every byte that needs an
// escape at every place around the sixteen-byte steps of both scans (alone, beside a second one,
// and in a run of them), without leaving the buffer's block.
TEST(JsonWriter, EscapingInPlaceMatchesTheAppendingEscape) {
  std::string specials = "\"\\\b\t\n\f\r";
  // The length is given because the list begins with a zero byte, which would otherwise end it at
  // once. 0xc3 is negative where char is signed, so a signed comparison with 0x20 would take it
  // for a control byte.
  specials += std::string("\x00\x01\x1f\x7f\xc3 ", 6);
  using zelk::common::byte_view;
  using zelk::common::SecretBuffer;
  auto check = [](const std::string& text) {
    SecretBuffer expected;
    json::append_escaped(expected, text);
    // The size counts both quotes. For the two bytes a" it is 5: quote, a, backslash, quote,
    // quote.
    const std::size_t quoted = json::escaped_size(text);
    ASSERT_EQ(quoted, expected.size()) << json::dump_compact(json::Value(text));
    // One byte is reserved in front for the opening quote, and the rest holds the escaped body
    // with the closing quote. For a" that is 1 + 4.
    auto buffer = SecretBuffer::with_room(1, quoted - 1);
    buffer.append(byte_view(text));
    // Start of the reserved front byte. After escaping, the data must begin exactly here, which
    // shows that the opening quote went into that byte and the block was not exchanged for
    // another.
    const auto* block_start = buffer.data() - 1;
    json::escape_in_place(buffer, quoted);
    EXPECT_EQ(buffer.data(), block_start);
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
              std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
  };
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (char c : specials) {
        std::string text(length, 'a');
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        check(text);
        // Adds a second escape in the middle. With length 16 and `at` 8 it lands right before the
        // first, and elsewhere a plain run lies between them.
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(length / 2), '"');
        check(text);
      }
    }
  }
  check(std::string(40, '"'));
  // Mixes growth rates: 33 bytes become six each and 17 become two each, so with the x and the
  // quotes 51 bytes grow to 235. Text moved within one buffer must not overwrite input that is
  // still to be read.
  check(std::string(33, '\x02') + "x" + std::string(17, '\\'));
  // A long body with escapes only near its end moves only its end.
  check(std::string(2 * 1024 * 1024, 'x') + "\"tail\"\n");
}
