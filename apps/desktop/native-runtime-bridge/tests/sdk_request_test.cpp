// The SDK's rules that need no daemon: the request, binding, endpoint and path grammars, the
// mapping of errors to failures, and the bounds of the result documents.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/sdk/execute.hpp"
#include "zelk/common/json.hpp"

namespace zelk::bridge::sdk {
namespace {

using common::json::Value;

// The accepted nonce length is exactly 43; the table below tries 42 and 44.
const std::string kNonce(43, 'n');

// The four members are always present, with null for those not given, so a case can set one of
// them and leave the rest neutral.
Value binding(Value home = nullptr, Value endpoint = nullptr, Value descriptor = nullptr) {
  return Value{{"mode", "v1"}, {"home", home}, {"endpoint", endpoint}, {"descriptor_path", descriptor}};
}

// A complete request that the parser accepts; the tests derive their faulty ones from it.
Value request_value(Value b = binding("/h")) {
  return Value{{"schema", "zelk-runtime-client/v1"},
               {"nonce", kNonce},
               {"operation", "resolve-direct-engine"},
               {"binding", b},
               {"engine_version", nullptr}};
}

// Tells only whether parsing succeeded, not why it failed. Taking raw text lets a test try
// spellings that a built value could not produce.
bool accepted_text(std::string_view text) { return parse_request(common::byte_view(text)).has_value(); }
bool accepted(const Value& v) { return accepted_text(v.dump()); }

TEST(SdkRequest, TheRequestGrammar) {
  EXPECT_TRUE(accepted(request_value()));
  const auto parsed = parse_request(common::byte_view(request_value().dump()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nonce, kNonce);
  EXPECT_EQ(parsed->binding.home, "/h");
  EXPECT_FALSE(parsed->engine_version);

  // Builds a new request on each call, so the cases do not affect one another. Assigning through
  // the key replaces a member or adds it if absent, which is how "extra" gets in.
  auto with = [](std::string_view key, Value value) {
    Value v = request_value();
    v[std::string(key)] = std::move(value);
    return v;
  };
  auto without = [](std::string_view key) {
    Value v = request_value();
    v.erase(std::string(key));
    return v;
  };
  struct Case {
    const char* label;
    Value request;
  };
  // The nonces with a forbidden character are 42 letters plus that character, 43 in all, so the
  // character and not the length is at fault. An engine version without the "-zelk" suffix is
  // refused, while the one with it passes below.
  const Case invalid[] = {
      {"schema", with("schema", "zelk-runtime-client/v2")},
      {"nonce of 42", with("nonce", std::string(42, 'n'))},
      {"nonce of 44", with("nonce", std::string(44, 'n'))},
      {"nonce with =", with("nonce", std::string(42, 'n') + "=")},
      {"nonce with +", with("nonce", std::string(42, 'n') + "+")},
      {"nonce with /", with("nonce", std::string(42, 'n') + "/")},
      {"operation", with("operation", "resolve-engine")},
      {"extra member", with("extra", 1)},
      {"missing engine_version", without("engine_version")},
      {"engine_version a number", with("engine_version", 1)},
      {"engine_version not a release", with("engine_version", "126.0.6478.61")},
      {"mode", with("binding", Value{{"mode", "v2"}, {"home", "/h"}, {"endpoint", nullptr}, {"descriptor_path", nullptr}})},
      {"fifth binding member", with("binding", [] { Value b = binding("/h"); b["x"] = 1; return b; }())},
      {"relative home", with("binding", binding("a/b"))},
      {"trailing slash", with("binding", binding("/a/b/"))},
      {"doubled slash", with("binding", binding("/a//b"))},
      {"dot", with("binding", binding("/a/./b"))},
      {"dot dot", with("binding", binding("/a/../b"))},
      {"descriptor elsewhere", with("binding", binding("/h", nullptr, "/h/local/other.json"))},
      {"home a number", with("binding", binding(7))},
  };
  for (const Case& c : invalid) EXPECT_FALSE(accepted(c.request)) << c.label;
  EXPECT_TRUE(accepted(with("engine_version", "126.0.6478.61-zelk.3")));
  // The root is the one home here that may end in a slash.
  EXPECT_TRUE(accepted(with("binding", binding("/"))));
  // With home "/h" the descriptor may be "/h/local/runtime.json", but "other.json" in the same
  // directory was refused above. The next line leaves the home null and names a descriptor under
  // "state" instead.
  EXPECT_TRUE(accepted(with("binding", binding("/h", nullptr, "/h/local/runtime.json"))));
  EXPECT_TRUE(accepted(with("binding", binding(nullptr, nullptr, "/h/state/runtime.json"))));

  // Endpoints: the two loopback spellings and a plain port only.
  EXPECT_TRUE(accepted(with("binding", binding("/h", Value{{"host", "127.0.0.1"}, {"port", 1}}))));
  // The highest port; together with port 1 above it marks the two ends of the accepted range.
  EXPECT_TRUE(accepted(with("binding", binding("/h", Value{{"host", "::1"}, {"port", 65535}}))));
  // A host name, another address of the loopback network and a bracketed IPv6 address are refused,
  // because the host is matched by its spelling.
  for (const char* host : {"localhost", "127.0.0.2", "[::1]"}) {
    EXPECT_FALSE(accepted(with("binding", binding("/h", Value{{"host", host}, {"port", 80}})))) << host;
  }
  for (const char* port : {"0", "65536", "-1", "80.0", "8e1", "\"80\""}) {
    // Port 1 is a placeholder that is replaced in the serialized text. That keeps spellings such
    // as 8e1 intact, which a parsed number would lose. The 8 is the length of "port":1 with its
    // quotes.
    Value b = binding("/h", Value{{"host", "127.0.0.1"}, {"port", 1}});
    std::string doc = with("binding", b).dump();
    doc.replace(doc.find("\"port\":1"), 8, std::string("\"port\":") + port);
    EXPECT_FALSE(accepted_text(doc)) << port;
  }
  // An endpoint needs both members; a missing port is not filled in with a default.
  EXPECT_FALSE(accepted(with("binding", binding("/h", Value{{"host", "::1"}}))));
}

TEST(SdkRequest, TheBytesAroundTheDocument) {
  const std::string good = request_value().dump();
  EXPECT_FALSE(accepted_text(""));
  EXPECT_FALSE(accepted_text("\xEF\xBB\xBF" + good));
  // One document is the limit: a second after a blank makes the whole request fail.
  EXPECT_FALSE(accepted_text(good + " {}"));
  EXPECT_FALSE(accepted_text("{}"));
  EXPECT_FALSE(accepted_text("{\"schema\":\"zelk-runtime-client/v1\",\"schema\":\"zelk-runtime-client/v1\"}"));
  std::string bad_utf8 = good;
  bad_utf8.insert(bad_utf8.size() - 1, ",\"x\":\"\xff\"");
  EXPECT_FALSE(accepted_text(bad_utf8));
  // Padded with blanks to exactly the bound, and one byte past it.
  std::string padded = good + std::string(kMaxRequestBytes - good.size(), ' ');
  // Trailing blanks are accepted, but they count towards the size limit.
  EXPECT_TRUE(accepted_text(padded));
  EXPECT_FALSE(accepted_text(padded + " "));
}

TEST(SdkRequest, ErrorsBecomeFailuresFlagFirstThenTimeOutThenTheReply) {
  // Two fixed flags, one clear and one set, let the same error be mapped with and without a
  // cancellation.
  std::atomic<bool> clear{false};
  std::atomic<bool> set{true};
  EXPECT_EQ(Failure::from_io(IoError::os(ECONNREFUSED), clear), Failure::unavailable());
  // The same refused connection as the line before; the set flag alone turns it from unavailable
  // into cancelled.
  EXPECT_EQ(Failure::from_io(IoError::os(ECONNREFUSED), set), Failure::cancelled());
  EXPECT_EQ(Failure::from_io(IoError::os(ETIMEDOUT), clear), Failure::timed_out());
  // An operation that is unavailable is reported as a time-out, just like ETIMEDOUT.
  EXPECT_EQ(Failure::from_io(client::operation_unavailable(), clear), Failure::timed_out());
  EXPECT_EQ(Failure::from_io(IoError::other(ErrorKind::Other, "native HTTP status 418"), clear), Failure::transport());
  const std::string reply = R"({"error":"unauthorized","message":"m"})";
  // Holds the bytes of the reply body and then the HTTP status. The failure code is taken from the
  // "error" member of that body, unless the flag is set, which wins even over a complete reply.
  client::HttpFailure http{{reply.begin(), reply.end()}, 401};
  EXPECT_EQ(Failure::from_io(client::RequestError(http), clear).code, "unauthorized");
  EXPECT_EQ(Failure::from_io(client::RequestError(http), set), Failure::cancelled());

  EXPECT_EQ(Failure::cancelled().status, 499);
  EXPECT_EQ(Failure::storage(), (Failure{"Native SDK result could not be encoded.", "runtime.storage", "retry", 500}));
}

TEST(SdkRequest, EngineRefusalsKeepTheirOwnMessage) {
  using sdk_engine::EngineError;
  // The longest name a message can carry, in two-byte characters.
  std::string name;
  // Eighty characters of two bytes each make 160 bytes, so a limit counted in bytes is tested
  // harder than with ASCII letters.
  for (int i = 0; i < 80; ++i) name += "\xc3\xa9";
  const EngineError stray = EngineError::unexpected_file(name);
  const Failure failure = Failure::from_engine(stray);
  EXPECT_EQ(failure.code, "browser.unexpected_file");
  EXPECT_EQ(failure.action, "reinstall_engine");
  EXPECT_EQ(failure.status, 409);
  // The message has to arrive whole and still fit the failure limit, so the two lengths must be
  // kept in step when either text or bound changes.
  EXPECT_EQ(failure.message, stray.message());
  EXPECT_LE(failure.message.size(), kMaxFailureMessageBytes);
  EXPECT_EQ(Failure::from_engine(EngineError(EngineError::Kind::TimedOut)),
            (Failure{"Native engine verification timed out.", "runtime.timeout", "retry", 504}));
  // This engine error has no browser code of its own here and becomes an invalid response.
  EXPECT_EQ(Failure::from_engine(EngineError(EngineError::Kind::MultipleDefaults)).code, "runtime.invalid_response");
}

TEST(SdkRequest, FailureDocumentsAreCompactWithSortedKeysAndResultsAreBounded) {
  // The failure is first built as a JSON value and then serialized under the size limit, the same
  // path that the bound checks below use.
  auto done = result_from_value(failure_document(Failure::conflict(), kNonce), std::nullopt);
  ASSERT_TRUE(done);
  const auto bytes = done->bytes.span();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\"failure\":{\"details\":{\"next_action\":\"stop_explicitly\"},\"error\":\"runtime.conflict\",\"message\":"
            "\"Runtime endpoint no longer matches the requested binding.\"},\"nonce\":\"" + kNonce +
                "\",\"ok\":false,\"operation\":\"resolve-direct-engine\",\"schema\":\"zelk-runtime-client/v1\","
                "\"status\":409}");
  // Serializing a string adds two quotes, so a length of the bound less 2 fills the limit exactly.
  // One more letter goes a byte over and gives an internal error, not a shortened result.
  EXPECT_TRUE(result_from_value(Value(std::string(kMaxResultBytes - 2, 'a')), std::nullopt));
  EXPECT_EQ(result_from_value(Value(std::string(kMaxResultBytes - 1, 'a')), std::nullopt).error(), CallError::Internal);
  // Control characters in a message: the short escapes and \u00XX in lower case.
  Value text = std::string("\b\t\n\f\r\x01\x1f\"\\/");
  auto escaped = result_from_value(text, std::nullopt);
  ASSERT_TRUE(escaped);
  // The slash stays as it is, while the quote and the backslash are escaped.
  EXPECT_EQ(std::string(escaped->bytes.span().begin(), escaped->bytes.span().end()),
            R"("\b\t\n\f\r\u0001\u001f\"\\/")");
}

TEST(SdkRequest, ACancelledFlagOrAPassedDeadlineAnswersADocumentNotAnError) {
  // The home does not have to exist, because the set flag settles the outcome before a runtime is
  // needed.
  const std::string text = request_value(binding("/nonexistent-home")).dump();
  std::atomic<bool> set{true};
  auto cancelled = execute_v1(common::byte_view(text), set);
  ASSERT_TRUE(cancelled);
  const auto bytes = cancelled->bytes.span();
  auto doc = common::json::read_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Cancellation is carried as a status inside a successful result, so a caller has to read the
  // document to notice it.
  EXPECT_EQ((*doc)["status"], 499);
  std::atomic<bool> clear{false};
  // The request is parsed before the flag counts: a malformed one is reported as invalid even
  // though the flag is set.
  EXPECT_EQ(execute_v1(common::byte_view("{}"), set).error(), CallError::InvalidRequest);
  // A clock so close to its end that the deadline cannot be represented.
  struct EndOfTime final : common::MonotonicClock {
    // Already the largest time point, so adding a time limit to it would overflow.
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point::max(); }
  } end;
  // The flag is clear here, so the outcome rests on the clock and not on a cancellation.
  EXPECT_EQ(execute_v1(common::byte_view(text), clear, end).error(), CallError::Internal);
}

}  // namespace
}  // namespace zelk::bridge::sdk
