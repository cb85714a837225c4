// The older sign-in journal as the reader takes it: object and positional records at every level,
// the rules each member is held to, the error kinds, and which journals hold a committed pair or
// a transaction to cancel.
#include <gtest/gtest.h>

#include <functional>

#include "legacy_journal_support.hpp"

namespace zelk::desktop::signin {
namespace {

using namespace testing;

std::expected<LegacyJournal, JournalError> read_text(std::string_view text) {
  return read_legacy_journal(common::byte_view(text));
}
// Sends the value through its compact text, so cases built as JSON values still pass the whole
// reader. Repeated keys and broken text are handed to read_text directly.
std::expected<LegacyJournal, JournalError> read_value(const json::Value& v) {
  return read_text(json::dump_compact(v));
}

// With just an install id and a target, the version reads as 0, the origin and state as empty
// texts, and the three optional records as absent.
TEST(LegacyJournalReader, MinimalObjectTakesTheDefaults) {
  JournalDevice d;
  auto j = read_value(json::Value{{"install_id", d.install_id}, {"target", target_json(d)}});
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->v, 0);
  EXPECT_EQ(j->cloud_origin, "");
  EXPECT_EQ(j->state, "");
  EXPECT_FALSE(j->create_reply || j->staged_reply || j->pair);
  EXPECT_EQ(j->target.device_id.view(), d.device_id);
}

TEST(LegacyJournalReader, FullJournalReadsEveryRecord) {
  auto j = read_value(committed_journal());
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->v, 1);
  EXPECT_EQ(j->cloud_origin, "https://cloud.test");
  ASSERT_TRUE(j->staged_reply);
  ASSERT_EQ(j->staged_reply->grants.grants.size(), 2u);
  EXPECT_EQ(j->staged_reply->grants.grants[1].audience, cloud::NativeAudience::daemon);
  // Stops the test unless the pair and both of its members are present, because the lines below
  // reach through them.
  ASSERT_TRUE(j->pair && j->pair->commit && j->pair->receipt);
  EXPECT_EQ(j->pair->receipt->grant_ids.ids.size(), 2u);
  EXPECT_EQ(j->create_reply->transaction_code.view(), kCode);
}

// Each case changes the committed journal and says how the reader must take it.
struct Change {
  const char* name;
  // Edits a freshly built journal in place before it is turned into text.
  std::function<void(json::Value&)> change;
  std::optional<JournalErrorKind> error;  // none: read
};

// Returns a reference, so a case can swap, erase or overwrite grants inside the journal itself. In
// the committed journal, index 0 is the shell grant and index 1 the daemon grant.
json::Value& grants(json::Value& j) { return j["staged_reply"]["grants"]; }

// Checks each record by itself: required keys, unknown keys, fixed words, the form of ids and
// times, and the rules for lists. Whether the records agree with one another is a separate
// question, answered by committed_pair.
TEST(LegacyJournalReader, MemberRulesByTable) {
  const JournalDevice d;
  // A null member counts as absent, but an empty object is read as a record, so it fails where
  // keys are required and passes for the pair, which requires none. The staged reply, commit and
  // receipt refuse unknown keys. Of two grants the shell's must come first, with different ids and
  // refresh tokens and one workspace; a daemon grant may stand alone, a shell grant may not. The
  // version must fit eight bits, so 256 is one too many, and a time of the right form still fails
  // if its date, such as 30 February, does not exist.
  const std::vector<Change> cases = {
      {"nulls read as absent",
       [](json::Value& j) { j["create_reply"] = j["staged_reply"] = j["pair"] = nullptr; }, std::nullopt},
      {"empty create_reply misses its keys", [](json::Value& j) { j["create_reply"] = json::Value::object(); },
       JournalErrorKind::data},
      {"empty staged_reply misses its keys", [](json::Value& j) { j["staged_reply"] = json::Value::object(); },
       JournalErrorKind::data},
      {"empty pair reads with both defaults", [](json::Value& j) { j["pair"] = json::Value::object(); }, std::nullopt},
      {"empty positional pair as well", [](json::Value& j) { j["pair"] = json::Value::array(); }, std::nullopt},
      {"extra key of the journal ignored", [](json::Value& j) { j["later"] = 1; }, std::nullopt},
      {"extra key of the create reply ignored", [](json::Value& j) { j["create_reply"]["expires_at"] = "x"; },
       std::nullopt},
      {"extra key of the pair ignored", [](json::Value& j) { j["pair"]["note"] = true; }, std::nullopt},
      {"extra key of the staged reply refused", [](json::Value& j) { j["staged_reply"]["extra"] = 1; },
       JournalErrorKind::data},
      {"extra key of the commit refused", [](json::Value& j) { j["pair"]["commit"]["extra"] = 1; },
       JournalErrorKind::data},
      {"extra key of the receipt refused", [](json::Value& j) { j["pair"]["receipt"]["extra"] = 1; },
       JournalErrorKind::data},
      {"staged reply of the newer protocol", [](json::Value& j) { j["staged_reply"]["protocol"] = "zelk-native-auth/v2"; },
       JournalErrorKind::data},
      {"staged reply not staged", [](json::Value& j) { j["staged_reply"]["status"] = "active"; },
       JournalErrorKind::data},
      {"receipt not committed", [](json::Value& j) { j["pair"]["receipt"]["status"] = "staged"; },
       JournalErrorKind::data},
      {"receipt time without milliseconds", [](json::Value& j) { j["pair"]["receipt"]["committed_at"] = "2026-01-01T00:00:00Z"; },
       JournalErrorKind::data},
      {"receipt time that is no date", [](json::Value& j) { j["pair"]["receipt"]["committed_at"] = "2026-02-30T00:00:00.000Z"; },
       JournalErrorKind::data},
      {"uppercase install id", [](json::Value& j) { j["install_id"] = "3F2A6C1E-9B4D-4E8A-A1C3-5D7E9F0B2C4D"; },
       JournalErrorKind::data},
      {"commit device id of 25 characters", [](json::Value& j) { j["pair"]["commit"]["device_id"] = "ABCDEFGHIJKLMNOPQRSTUVWXY"; },
       JournalErrorKind::data},
      {"transaction code of 31 bytes", [](json::Value& j) { j["create_reply"]["transaction_code"] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"; },
       JournalErrorKind::data},
      {"daemon grant alone", [](json::Value& j) { grants(j).erase(0); }, std::nullopt},
      {"shell grant alone", [](json::Value& j) { grants(j).erase(1); }, JournalErrorKind::data},
      {"daemon grant first",
       [](json::Value& j) { std::swap(grants(j)[0], grants(j)[1]); }, JournalErrorKind::data},
      {"equal refresh tokens", [](json::Value& j) { grants(j)[1]["refresh"] = grants(j)[0]["refresh"]; },
       JournalErrorKind::data},
      {"equal grant ids", [](json::Value& j) { grants(j)[1]["grant_id"] = grants(j)[0]["grant_id"]; },
       JournalErrorKind::data},
      {"grants of two workspaces", [](json::Value& j) { grants(j)[1]["workspace"]["name"] = "Other"; },
       JournalErrorKind::data},
      {"three grants", [](json::Value& j) { grants(j).push_back(grants(j)[1]); }, JournalErrorKind::data},
      {"no grants", [](json::Value& j) { grants(j) = json::Value::array(); }, JournalErrorKind::data},
      {"one grant id", [](json::Value& j) { j["pair"]["receipt"]["grant_ids"].erase(1); }, std::nullopt},
      {"two equal grant ids",
       [](json::Value& j) { j["pair"]["receipt"]["grant_ids"][1] = j["pair"]["receipt"]["grant_ids"][0]; },
       JournalErrorKind::data},
      {"empty grant ids", [](json::Value& j) { j["pair"]["commit"]["grant_ids"] = json::Value::array(); },
       JournalErrorKind::data},
      {"v beyond eight bits", [](json::Value& j) { j["v"] = 256; }, JournalErrorKind::data},
      {"origin not a text", [](json::Value& j) { j["cloud_origin"] = 5; }, JournalErrorKind::data},
      {"no target", [](json::Value& j) { j.erase("target"); }, JournalErrorKind::data},
      {"no install id", [](json::Value& j) { j.erase("install_id"); }, JournalErrorKind::data},
      {"positional create reply",
       [](json::Value& j) { j["create_reply"] = json::Value::array({kTransaction, kCode}); }, std::nullopt},
      {"positional pair with only the commit",
       [](json::Value& j) { j["pair"] = json::Value::array({j["pair"]["commit"]}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new journal for each row keeps one change from reaching the next case.
    json::Value j = committed_journal(d);
    c.change(j);
    auto read = read_value(j);
    if (!c.error) {
      // GoogleTest evaluates the streamed message just when the check fails, so error() is not
      // touched after a successful read.
      EXPECT_TRUE(read) << c.name << ": " << read.error().message;
    } else {
      // ASSERT ends the test here, because an accepted journal has no error for the next line to
      // look at.
      ASSERT_FALSE(read) << c.name;
      // The kinds are compared as words so that a failure prints readable names.
      EXPECT_EQ(kind_word(read.error().kind), kind_word(*c.error)) << c.name << ": " << read.error().message;
    }
  }
}

TEST(LegacyJournalReader, EmptyPairHoldsNeitherMember) {
  json::Value j = committed_journal();
  j["pair"] = json::Value::object();
  auto read = read_value(j);
  ASSERT_TRUE(read) << read.error().message;
  // The pair itself is present though both its members are missing; an empty object is not the
  // same as no pair at all.
  ASSERT_TRUE(read->pair);
  EXPECT_FALSE(read->pair->commit || read->pair->receipt);
  // Reading succeeds, yet nothing counts as committed without a commit and a receipt.
  EXPECT_FALSE(read->committed_pair());
}

TEST(LegacyJournalReader, PositionalJournalReadsLikeTheObject) {
  const json::Value object = committed_journal();
  // The positional order starts with version, origin, install id and target. These four are the
  // shortest form accepted, and the members after them may be left off.
  json::Value four = json::Value::array({1, object["cloud_origin"], object["install_id"], object["target"]});
  auto short_form = read_value(four);
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_EQ(short_form->v, 1);
  EXPECT_FALSE(short_form->pair);

  json::Value all = four;
  // The order of these names is the positional order of the remaining members, so rearranging the
  // loop would put records in the wrong places. With the first four they make eight elements.
  for (const char* k : {"create_reply", "staged_reply", "pair", "state"}) all.push_back(object[k]);
  auto full = read_value(all);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->state, "committing");
  EXPECT_TRUE(full->committed_pair());

  // One element short: the target is missing, and it has no default in the positional form either.
  json::Value three = json::Value::array({1, object["cloud_origin"], object["install_id"]});
  auto refused = read_value(three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JournalErrorKind::data);

  // A ninth element is refused, although an unknown key in the object form is skipped.
  all.push_back("one too many");
  EXPECT_FALSE(read_value(all));
}

// The three records that skip keys they do not list (the journal, its create reply and its pair)
// still refuse a key given twice, even with one value; and no refusal quotes the transaction code
// or a grant's token, wherever one stands.
TEST(LegacyJournalReader, SkippedKeysGivenTwiceAndSecretsInRefusals) {
  const std::string good = json::dump_compact(committed_journal());
  // Each opening marks where one of the three records begins. The plain brace matches at the very
  // start of the text, and the two longer ones count on compact output, which puts no space after
  // the colon.
  for (std::string_view opening : {"{", R"("create_reply":{)", R"("pair":{)"}) {
    std::string text = good;
    // Puts the repeated key right behind the brace, giving {"later":1,"later":1, and then the
    // members that were already there. The edit is made on the text because both copies of the key
    // have to reach the reader.
    text.insert(text.find(opening) + opening.size(), R"("later":1,"later":1,)");
    auto read = read_text(text);
    ASSERT_FALSE(read) << opening;
    EXPECT_EQ(read.error().kind, JournalErrorKind::data) << opening;
    // Only the start of the message is compared, so the reader may add more detail after the field
    // name.
    EXPECT_TRUE(read.error().message.starts_with("duplicate field `later`")) << opening << ": " << read.error().message;
  }

  json::Value sample = committed_journal();
  const std::string access = grants(sample)[0]["access"].get<std::string>();
  const std::string refresh = grants(sample)[0]["refresh"].get<std::string>();
  // Each row puts a secret where a record, a number, a known word or a list is expected. A refusal
  // that quoted the value it found would therefore show the secret in its message.
  const std::vector<Change> cases = {
      {"the code in place of the create reply", [](json::Value& j) { j["create_reply"] = kCode; }, JournalErrorKind::data},
      {"the code in place of the version", [](json::Value& j) { j["v"] = kCode; }, JournalErrorKind::data},
      {"the code in place of the pair", [](json::Value& j) { j["pair"] = json::Value::array({kCode}); }, JournalErrorKind::data},
      {"a token in place of a grant", [&](json::Value& j) { grants(j)[0] = access; }, JournalErrorKind::data},
      {"a token as the audience", [&](json::Value& j) { grants(j)[0]["audience"] = refresh; }, JournalErrorKind::data},
      {"a token as the grant ids", [&](json::Value& j) { j["pair"]["receipt"]["grant_ids"] = access; }, JournalErrorKind::data},
  };
  for (const auto& c : cases) {
    json::Value j = committed_journal();
    c.change(j);
    auto read = read_value(j);
    ASSERT_FALSE(read) << c.name;
    // The kind is checked too, so the refusal must come from the value's shape and not from broken
    // text.
    EXPECT_EQ(read.error().kind, *c.error) << c.name;
    const std::string& message = read.error().message;
    EXPECT_EQ(message.find(std::string(kCode)), std::string::npos) << c.name << ": " << message;
    // Searching for the first 24 characters also catches a message that quotes a shortened token,
    // which a search for the whole token would miss.
    EXPECT_EQ(message.find(access.substr(0, 24)), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find(refresh.substr(0, 24)), std::string::npos) << c.name << ": " << message;
  }
}

TEST(LegacyJournalReader, TextErrorsByKind) {
  const std::string good = json::dump_compact(committed_journal());
  // Text that stops before its value is complete is eof, and so is text with nothing but
  // whitespace. Broken JSON, or anything but whitespace after the value, is syntax. Well-formed
  // JSON of the wrong shape is data, and a key given twice falls there as well. A form feed is not
  // JSON whitespace, so in front of a good journal it is a syntax error, while spaces, tabs and
  // line breaks are accepted.
  const std::vector<std::pair<std::string, std::optional<JournalErrorKind>>> cases = {
      {" \t\r\n" + good + "\n ", std::nullopt},
      {"", JournalErrorKind::eof},
      {"   ", JournalErrorKind::eof},
      {good.substr(0, good.size() / 2), JournalErrorKind::eof},
      {good + "]", JournalErrorKind::syntax},
      {good + good, JournalErrorKind::syntax},
      {good + " 1", JournalErrorKind::syntax},
      {"{nonsense}", JournalErrorKind::syntax},
      {"\f" + good, JournalErrorKind::syntax},
      {"\"a journal\"", JournalErrorKind::data},
      {"null", JournalErrorKind::data},
      {R"({"install_id":"3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d","install_id":"3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d"})",
       JournalErrorKind::data},
  };
  for (const auto& [text, kind] : cases) {
    auto read = read_text(text);
    if (!kind) {
      EXPECT_TRUE(read) << read.error().message;
      // Skips the checks below, which need an error to look at.
      continue;
    }
    // Shortens long input in failure output to its first and last 30 bytes; a text of 60 bytes or
    // fewer is shown whole.
    const std::string shown = text.size() > 60 ? text.substr(0, 30) + "…" + text.substr(text.size() - 30) : text;
    ASSERT_FALSE(read) << shown;
    EXPECT_EQ(kind_word(read.error().kind), kind_word(*kind)) << shown << ": " << read.error().message;
  }
}

// Takes a journal whose records all agree and breaks one link at a time: a missing record, an id
// that differs between two records, or grant ids that do not line up.
TEST(LegacyJournalReader, CommittedPairNeedsEveryMatch) {
  // The wrong ids are borrowed from other fields, for example kCommit as an install id. They have
  // a valid form, so the reader accepts them and just the comparison between records can fail. The
  // swapped grant ids show that their order counts, not merely which ids are listed.
  const std::vector<std::pair<const char*, std::function<void(json::Value&)>>> breaks = {
      {"no receipt", [](json::Value& j) { j["pair"].erase("receipt"); }},
      {"no commit", [](json::Value& j) { j["pair"]["commit"] = nullptr; }},
      {"no staged reply", [](json::Value& j) { j.erase("staged_reply"); }},
      {"daemon grant alone", [](json::Value& j) { grants(j).erase(0); }},
      {"receipt of another transaction",
       [](json::Value& j) { j["pair"]["receipt"]["transaction_id"] = kCommit; }},
      {"commit of another redemption", [](json::Value& j) { j["pair"]["commit"]["redemption_id"] = kCommit; }},
      {"commit of another install", [](json::Value& j) { j["pair"]["commit"]["install_id"] = kCommit; }},
      {"journal of another install", [](json::Value& j) { j["install_id"] = kCommit; }},
      {"target of another device",
       [](json::Value& j) { j["target"]["device_id"] = device::test_device::kOtherDeviceId; }},
      {"receipt of another commit", [](json::Value& j) { j["pair"]["receipt"]["commit_id"] = kRedemption; }},
      {"grant ids swapped",
       [](json::Value& j) { std::swap(j["pair"]["commit"]["grant_ids"][0], j["pair"]["commit"]["grant_ids"][1]); }},
      {"one grant id", [](json::Value& j) { j["pair"]["receipt"]["grant_ids"].erase(1); }},
  };
  // The unchanged journal must give a pair first; otherwise the rows below could pass because
  // committed_pair never returns one.
  auto whole = read_value(committed_journal());
  ASSERT_TRUE(whole);
  auto pair = whole->committed_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->shell.grant_id.view(), session::testing::kShellGrant);
  EXPECT_EQ(pair->transaction_id.view(), kTransaction);
  EXPECT_EQ(pair->redemption_id.view(), kRedemption);
  for (const auto& [name, change] : breaks) {
    json::Value j = committed_journal();
    change(j);
    auto read = read_value(j);
    // Each broken journal must still read, which places the refusal in committed_pair and not in
    // the reader.
    ASSERT_TRUE(read) << name << ": " << read.error().message;
    EXPECT_FALSE(read->committed_pair()) << name;
  }
}

// A transaction can be cancelled while its create reply is there to supply the id and code, and
// the state does not say that the flow has ended.
TEST(LegacyJournalReader, CancellableTransactionUnlessTheFlowEnded) {
  auto waiting = read_value(uncommitted_journal());
  ASSERT_TRUE(waiting);
  auto t = waiting->cancellable_transaction();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->transaction_id, kTransaction);
  EXPECT_EQ(t->transaction_code.view(), kCode);
  EXPECT_FALSE(read_value(uncommitted_journal({}, "terminal"))->cancellable_transaction());
  // Only the exact word ends the flow.
  EXPECT_TRUE(read_value(uncommitted_journal({}, "Terminal"))->cancellable_transaction());
  json::Value none = uncommitted_journal();
  // Without the create reply there is neither a transaction id nor a code, so there is nothing to
  // cancel, whatever the state says.
  none.erase("create_reply");
  EXPECT_FALSE(read_value(none)->cancellable_transaction());
}

}  // namespace
}  // namespace zelk::desktop::signin
