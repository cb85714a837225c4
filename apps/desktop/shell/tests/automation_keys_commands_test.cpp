// The automation key commands through the program's dispatcher, against the zelkd stand-in as the
// real child of the real supervisor and a real key folder in its data folder: creation with its
// input rules and the expected context, provisioning failures carried in the reply, resumption of
// a creation an earlier run left pending, the key list with cursors and page rules, a context
// change between a command's two context reads, the local listing's folder rules, and the daemon
// token's rotation against each way the daemon can answer it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "automation_keys/creation.hpp"
#include "automation_keys/key_commands.hpp"
#include "automation_keys/key_store.hpp"
#include "automation_keys_support.hpp"
#include "support/command_rig.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using daemon::testing::DaemonRig;
using desktop::testing::Answer;
using namespace testing;

// std::tolower is undefined for a negative char, so each byte goes through unsigned char first.
// The tests fold replies with this before searching them for the key prefix, which also catches a
// key echoed in upper case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Binary mode keeps the bytes exactly as stored, as the tests compare whole files. A file that
// can't be opened yields an empty string instead of an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AutomationCommandsTest : public ::testing::Test {
 protected:
  // Declared before the rig because members are destroyed in reverse order: the rig, built on this
  // daemon, goes first.
  DaemonRig zelkd{"automation-commands"};
  // Optional because the rig can only be built once the daemon runs, which SetUp brings about.
  // Tests dereference it without checking.
  std::optional<desktop::testing::CommandRig> rig;
  std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>();

  // A failed ASSERT here makes gtest skip the test body, so no test reaches an empty rig. The
  // account has to be registered before the first command is invoked.
  void SetUp() override {
    const auto started = zelkd.start();
    ASSERT_EQ(started.state, daemon::DaemonState::Running) << started.serialize();
    rig.emplace(zelkd);
    // The cast hands the account over under its interface type, while the fixture keeps its own
    // share of the same object.
    rig->app().manage(std::static_pointer_cast<SignedInAccount>(account));
  }

  fs::path keys_folder() const { return zelkd.home() / "automation" / "keys"; }
  std::string expected_json(const Context& c = context()) const { return write_context(c); }
  // Builds the whole argument object of the create command. The name is escaped as JSON, but the
  // scopes are pasted in as raw JSON so that a test can pass an empty, repeated or unknown list.
  // The lifetime is 64 bits wide so that a value too large for 32 bits can be written at all.
  std::string input(std::string_view name = "CI runner", std::uint64_t lifetime = 3600,
                    std::string_view scopes = R"(["status:read","profiles:run"])", const Context& c = context()) const {
    return R"({"input":{"expected":)" + expected_json(c) + R"(,"name":)" + json::dump_compact(json::Value(std::string(name))) +
           R"(,"lifetime_seconds":)" + std::to_string(lifetime) + R"(,"scopes":)" + std::string(scopes) + "}}";
  }
  Answer create(const std::string& args) { return rig->invoke("api_keys_create", args); }
  Answer resume(std::string_view id) { return rig->invoke("api_keys_resume", R"({"id":")" + std::string(id) + R"("})"); }
  // Counts over the whole life of the daemon in this test, so a test with several creations sees
  // their sum.
  std::size_t provisions() const { return zelkd.requests_to("/provision").size(); }
  // Directory order is unspecified, hence the sort. A credential file sorts before its result
  // file, because "<id>.json" is a prefix of "<id>.json.result.json". A folder not created yet
  // counts as empty, which lets tests call this before any key exists.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(keys_folder())) return out;
    for (const auto& e : fs::directory_iterator(keys_folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A pending credential published as an earlier run of the program leaves it when it stopped
  // right after publishing.
  void leave_pending(const CredentialFile& file) {
    // The ASSERTs in this helper end only the helper, not the test that called it. It writes
    // through the program's own store functions, so the file has the same format and name as one
    // from a real creation.
    auto store = open_key_store(zelkd.home());
    ASSERT_TRUE(store) << store.error();
    auto written = write_pending_credential(*store, file);
    ASSERT_TRUE(written) << written.error();
  }
};

TEST_F(AutomationCommandsTest, CreatesProvisionsAndRecordsAKeyWithoutShowingIt) {
  const Answer ctx = rig->invoke("api_keys_context");
  ASSERT_TRUE(ctx.ok) << ctx.body;
  EXPECT_EQ(ctx.body, write_context(context()));

  // Taken after the explicit context command above, so that the difference computed later holds
  // the creation's requests alone.
  const std::size_t before = zelkd.requests_to("/v1/automation/").size();
  const Answer created = create(input());
  ASSERT_TRUE(created.ok) << created.body;
  EXPECT_EQ(lower(created.body).find("zelk_sk_"), std::string::npos);
  const json::Value reply = created.value();
  EXPECT_TRUE(reply["error"].is_null());
  const std::string id = reply["record"]["id"].get<std::string>();
  EXPECT_TRUE(is_lower_uuid(id));
  EXPECT_EQ(reply["record"]["phase"], "ready");
  EXPECT_EQ(reply["record"]["path"], (keys_folder() / (id + ".json")).string());
  EXPECT_EQ(reply["record"]["scopes"], json::Value::array({"status:read", "profiles:run"}));
  EXPECT_EQ(reply["live_key"]["id"], id);
  // The live key is the daemon's record, and the stored record carries the same one. The two must
  // agree in every member.
  EXPECT_EQ(reply["record"]["key"], reply["live_key"]);
  // Members in their declared order.
  EXPECT_EQ(created.body.rfind(R"({"record":{"id":")", 0), 0u) << created.body;
  EXPECT_NE(created.body.find(R"(,"live_key":{"id":)"), std::string::npos);

  // A finished creation leaves exactly two files. A leftover temporary or a third file would fail
  // this comparison.
  EXPECT_EQ(files(), (std::vector<std::string>{id + ".json", id + ".json.result.json"}));
  const std::string credential = read_file(keys_folder() / (id + ".json"));
  // The mask drops bits outside rwxrwxrwx. What remains must be 0600, since this file holds the
  // key's full text.
  EXPECT_EQ(fs::status(keys_folder() / (id + ".json")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto sent = zelkd.requests_to("/provision");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::read_value(sent[0]["body"].get<std::string>()).value();
  const std::string key = body["create"]["credential"].get<std::string>();
  EXPECT_TRUE(valid_key_text(key, id));
  // The secret part takes 43 of the 91 characters, which leaves 48 for what stands before it.
  EXPECT_EQ(key.size(), 91u);
  // The text sent to the daemon and the text on disk must be the same. If they differed, a later
  // resumption would present a key the daemon doesn't know.
  EXPECT_NE(credential.find(key), std::string::npos);
  // Sorted members at both levels, the caller's scope order kept.
  EXPECT_EQ(sent[0]["body"].get<std::string>().rfind(R"({"create":{"credential":)", 0), 0u);
  EXPECT_EQ(body["expected"], json::read_value(write_context(context())).value());
  // Four daemon requests in all: the command's context read, then the provisioning step's three.
  EXPECT_EQ(zelkd.requests_to("/v1/automation/").size() - before, 4u);

  const Answer local = rig->invoke("api_keys_local");
  ASSERT_TRUE(local.ok) << local.body;
  ASSERT_EQ(local.value().size(), 1u);
  // The listing rebuilds the record from the folder, so equality shows that the reply described
  // what was really stored.
  EXPECT_EQ(local.value()[0], reply["record"]);
  EXPECT_EQ(lower(local.body).find("zelk_sk_"), std::string::npos);
}

TEST_F(AutomationCommandsTest, CreationInputRules) {
  // Two kinds of refusal are kept apart. "args" is raised while the JSON is read: an unknown
  // scope, an extra or missing member, or 4'294'967'296, which is 2^32 and doesn't fit 32 bits.
  // INVALID is raised for input that reads well but breaks a rule, such as a lifetime outside 60
  // to 31'536'000 seconds (365 days), an empty or repeating scope list, or a name starting like a
  // key. All six scopes in reverse order are accepted, as is the positional array form.
  const struct {
    std::string args;
    std::string_view code;  // "" accepted; "args" the argument error
  } cases[] = {
      {input("n", 59), INVALID},
      {input("n", 31'536'001), INVALID},
      {input("n", 60), ""},
      {input("n", 31'536'000), ""},
      {input("n", 4'294'967'296), "args"},
      {input("n", 3600, "[]"), INVALID},
      {input("n", 3600, R"(["status:read","status:read"])"), INVALID},
      {input("n", 3600,
             R"(["status:read","profiles:read","proxies:read","profiles:run","profiles:stop","profiles:cdp","status:read"])"),
       INVALID},
      {input("n", 3600, R"(["profiles:cdp","profiles:stop","profiles:run","proxies:read","profiles:read","status:read"])"), ""},
      {input("n", 3600, R"(["status:write"])"), "args"},
      {input("zelk_sk_name"), INVALID},
      {R"({"input":{"expected":)" + expected_json() + R"(,"name":"n","lifetime_seconds":60,"scopes":["status:read"],"x":1}})",
       "args"},
      {R"({"input":{"expected":)" + expected_json() + R"(,"name":"n","scopes":["status:read"]}})", "args"},
      {R"({"input":[)" + expected_json() + R"(,"array form",60,["status:read"]]})", ""},
  };
  // Counts the cases that get through, so the totals after the loop needn't be kept in step with
  // the table by hand.
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    const Answer answer = create(c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(answer.ok) << c.args << " -> " << answer.body;
      EXPECT_TRUE(answer.value()["error"].is_null()) << answer.body;
      ++accepted;
    } else if (c.code == "args") {
      ASSERT_FALSE(answer.ok) << c.args;
      // rfind with position 0 is a prefix test. The reader's detail after the prefix is left open,
      // because it differs from case to case.
      EXPECT_EQ(answer.text().rfind("invalid args `input` for command `api_keys_create`", 0), 0u) << answer.text();
    } else {
      ASSERT_FALSE(answer.ok) << c.args;
      EXPECT_EQ(answer.text(), c.code) << c.args;
    }
  }
  // Four cases are accepted, giving 4 provision requests and 8 files, a credential and a result
  // each. A refused case that had sent or written something would push these totals up.
  EXPECT_EQ(provisions(), accepted);
  EXPECT_EQ(files().size(), 2 * accepted);

  // An expected context the daemon does not report: refused before anything is written.
  Context other = context();
  other.workspace_id = std::string(kOtherWorkspace);
  const Answer moved = create(input("n", 3600, R"(["status:read"])", other));
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.text(), CONTEXT_CHANGED);
  // Still 8 files: the context check comes before the credential is published, so a mismatch
  // leaves no pending key behind.
  EXPECT_EQ(files().size(), 2 * accepted);
}

TEST_F(AutomationCommandsTest, ProvisioningFailuresAreCarriedInTheReplyAndResumptionFinishesThem) {
  const struct {
    std::string script;
    std::string_view error;
  } cases[] = {
      {R"({"status":403,"text":"{\"error\":\"automation.denied\"}"})", DENIED},
      {R"({"status":401,"text":"{}"})", SIGN_IN},
      {R"({"status":409,"text":"{\"error\":\"automation.conflict\"}"})", UNCONFIRMED},
      {R"({"status":200,"size":70000000})", UNCONFIRMED},  // over the client's body limit
  };
  std::vector<std::string> pending;
  for (const auto& c : cases) {
    // Replaces the script of the previous case, so each creation meets one kind of failure only.
    zelkd.control(R"({"replies":{"POST /v1/automation/api-keys/provision":)" + c.script + "}}");
    const Answer created = create(input());
    // The command succeeds even though provisioning failed. The credential is on disk by then, and
    // the caller needs the record's id to resume it, so the failure travels in the reply's error
    // member.
    ASSERT_TRUE(created.ok) << c.script << " -> " << created.body;
    const json::Value reply = created.value();
    EXPECT_EQ(reply["error"], std::string(c.error)) << c.script;
    EXPECT_TRUE(reply["live_key"].is_null());
    EXPECT_EQ(reply["record"]["phase"], "pending");
    EXPECT_TRUE(reply["record"]["key"].is_null());
    pending.push_back(reply["record"]["id"].get<std::string>());
  }
  // Four failures leave 4 files. A result file is written only after the daemon's record has been
  // accepted, so its absence is what marks these as pending.
  EXPECT_EQ(files().size(), pending.size());  // credential files only

  zelkd.control("{}");
  // This is the creation that was denied with 403. Even a plain refusal doesn't make the
  // credential unusable for a later attempt.
  const std::string& id = pending.front();
  const Answer resumed = resume(id);
  ASSERT_TRUE(resumed.ok) << resumed.body;
  EXPECT_TRUE(resumed.value()["error"].is_null());
  EXPECT_EQ(resumed.value()["record"]["phase"], "ready");
  EXPECT_EQ(resumed.value()["live_key"]["id"], id);
  const fs::path result = keys_folder() / (id + ".json.result.json");
  const std::string stored = read_file(result);
  // The time stamp is kept besides the contents, since a rewrite with identical bytes would pass a
  // comparison of contents alone.
  const auto stamp = fs::last_write_time(result);

  // Again: confirmed against the stored record, the result file untouched.
  const Answer again = resume(id);
  ASSERT_TRUE(again.ok) << again.body;
  EXPECT_TRUE(again.value()["error"].is_null());
  EXPECT_EQ(read_file(result), stored);
  EXPECT_EQ(fs::last_write_time(result), stamp);

  // A daemon whose record no longer has the stored terms.
  json::Value changed = again.value()["live_key"];
  // One altered term is enough. Every other member still matches the stored record, so the
  // creation time alone must cause the refusal.
  changed["created_at"] = "2020-01-01T00:00:00Z";
  // The inner dump makes the reply body and the outer one turns that body into a JSON string, as
  // "text" expects.
  zelkd.control(R"({"replies":{"POST /v1/automation/api-keys/provision":{"status":200,"text":)" +
                json::dump_compact(json::Value(json::dump_compact(json::Value::object({{"key", changed}})))) + "}}}");
  const Answer differs = resume(id);
  ASSERT_TRUE(differs.ok) << differs.body;
  // The error is again carried in a successful reply. The stored result is kept, not replaced by
  // the daemon's differing record.
  EXPECT_EQ(differs.value()["error"], std::string(RESPONSE));
  EXPECT_EQ(read_file(result), stored);
}

TEST_F(AutomationCommandsTest, ACreationLeftPendingByAnEarlierRunIsFinishedOnce) {
  leave_pending(credential(kKeyId));
  // No result file yet, which is the state a run leaves when it stops between publishing the
  // credential and finishing the provisioning.
  EXPECT_EQ(files(), std::vector<std::string>{std::string(kKeyId) + ".json"});
  const Answer listed = rig->invoke("api_keys_local");
  ASSERT_TRUE(listed.ok) << listed.body;
  EXPECT_EQ(listed.value()[0]["phase"], "pending");

  const Answer resumed = resume(kKeyId);
  ASSERT_TRUE(resumed.ok) << resumed.body;
  EXPECT_TRUE(resumed.value()["error"].is_null()) << resumed.body;
  EXPECT_EQ(resumed.value()["record"]["phase"], "ready");
  EXPECT_EQ(provisions(), 1u);
  // The credential file that was already there plus the result file that resumption adds.
  EXPECT_EQ(files().size(), 2u);
  // The daemon knows the key under the text the file holds.
  const auto body = json::read_value(zelkd.requests_to("/provision")[0]["body"].get<std::string>()).value();
  // Resumption must send the stored credential. Generating a new one would register a key that the
  // file on disk doesn't hold.
  EXPECT_EQ(body["create"]["credential"], key_text());
  // Resumption adds nothing to the copy window.
  const Answer copy = rig->invoke("api_key_copy_once", R"({"id":")" + std::string(kKeyId) + R"("})");
  ASSERT_TRUE(copy.ok) << copy.body;
  EXPECT_EQ(copy.body, R"({"copied":false})");
}

TEST_F(AutomationCommandsTest, ResumptionRefusals) {
  // Key ids are lower case only. This is the sample id in upper case, and it is refused as input
  // before the folder matters.
  EXPECT_EQ(resume("3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B90").text(), INVALID);
  // Has to run before the foreign credential is left below, because that one is stored under this
  // same id.
  EXPECT_EQ(resume(kKeyId).text(), STORAGE);  // no credential file
  // A credential of another workspace: answered with its record, nothing sent.
  CredentialFile foreign = credential(kKeyId);
  foreign.expected.workspace_id = std::string(kOtherWorkspace);
  leave_pending(foreign);
  const Answer answer = resume(kKeyId);
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.value()["error"], std::string(CONTEXT_CHANGED));
  EXPECT_TRUE(answer.value()["live_key"].is_null());
  EXPECT_EQ(answer.value()["record"]["id"], std::string(kKeyId));
  // Covers the whole test: none of the three refusals reached the daemon's provision endpoint.
  EXPECT_EQ(provisions(), 0u);
}

TEST_F(AutomationCommandsTest, ListingFollowsCursorsAndHoldsPagesToTheRules) {
  std::string keys;
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    // 24 characters of fixed prefix, 12 zero-padded digits and the terminating null make 37. For i
    // = 7 the id ends in 000000000007, so the ids also sort in the order they are made.
    char id[37];
    std::snprintf(id, sizeof id, "3f2a9c1e-7b4d-4e8f-9a61-%012d", i);
    ids.emplace_back(id);
    keys += (i ? "," : "") + write_key(key_record(id));
  }
  zelkd.control(R"({"automation_keys":[)" + keys + "]}");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Together with the loop's condition this caps the walk at 10 pages, so a cursor that never ends
  // fails the count below and doesn't hang the test.
  int pages = 0;
  do {
    const Answer page = rig->invoke("api_keys_list", cursor ? R"({"cursor":")" + *cursor + R"("})" : "{}");
    ASSERT_TRUE(page.ok) << page.body;
    EXPECT_EQ(page.body.rfind(R"({"items":[)", 0), 0u);
    const json::Value value = page.value();
    for (const auto& item : value["items"]) seen.push_back(item["id"].get<std::string>());
    const auto& next = value["next_cursor"];
    // A null cursor marks the last page and ends the loop. Any other value is handed back
    // unchanged in the next call.
    cursor = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
    ++pages;
  } while (cursor && pages < 10);
  // 120 keys at 50 a page come as 50, 50 and 20.
  EXPECT_EQ(pages, 3);
  // Comparing the full sequence shows that no key is lost, repeated or reordered at a page
  // boundary.
  EXPECT_EQ(seen, ids);
  const auto lists = zelkd.requests_to("/v1/automation/api-keys");
  std::vector<std::string> queries;
  // Only the exact path is the list endpoint, so requests to paths below it are filtered out.
  for (const auto& r : lists)
    if (r["path"] == "/v1/automation/api-keys") queries.push_back(r["query"].get<std::string>());
  EXPECT_EQ(queries, (std::vector<std::string>{"limit=50", "limit=50&cursor=page-50", "limit=50&cursor=page-100"}));

  // Cursor bounds: 4096 bytes are sent, 4097 refused after the context read; empty is sent.
  const std::string long_cursor(4096, 'c');
  EXPECT_TRUE(rig->invoke("api_keys_list", R"({"cursor":")" + long_cursor + R"("})").ok);
  // The extra c before the closing quote makes the cursor 4097 bytes long.
  EXPECT_EQ(rig->invoke("api_keys_list", R"({"cursor":")" + long_cursor + R"(c"})").text(), INVALID);
  EXPECT_TRUE(rig->invoke("api_keys_list", R"({"cursor":""})").ok);
  std::string last_query;
  // Keeps overwriting, so what remains is the query of the latest list request. It is the one with
  // the empty cursor: "cursor=" is sent, unlike a call without a cursor, which leaves the
  // parameter out.
  for (const auto& r : zelkd.requests())
    if (r["path"] == "/v1/automation/api-keys") last_query = r["query"].get<std::string>();
  EXPECT_EQ(last_query, "limit=50&cursor=");

  // Pages the daemon must not send.
  std::string items51;
  // Ids 0 to 50, one more than the limit of 50 that the request asked for.
  for (int i = 0; i < 51; ++i) items51 += (i ? "," : "") + write_key(key_record(ids[i]));
  json::Value other = json::read_value(write_key(key_record())).value();
  other["workspace_id"] = std::string(kOtherWorkspace);
  // Each page breaks one rule: too many items, an empty cursor, a cursor that looks like a key in
  // another letter case, a cursor of 4097 bytes, a key of another workspace, a repeated member, an
  // unknown member. The page with the foreign key also lacks next_cursor, but that alone is
  // accepted, as the end of this test shows.
  const std::string bad_pages[] = {
      R"({"items":[)" + items51 + R"(],"next_cursor":null})",
      R"({"items":[],"next_cursor":""})",
      R"({"items":[],"next_cursor":"ZELK_SK_x"})",
      R"({"items":[],"next_cursor":")" + std::string(4097, 'c') + R"("})",
      R"({"items":[)" + json::dump_compact(other) + "]}",
      R"({"items":[],"items":[]})",
      R"({"items":[],"extra":1})",
  };
  for (const auto& page : bad_pages) {
    zelkd.control(R"({"replies":{"GET /v1/automation/api-keys":{"status":200,"text":)" +
                  json::dump_compact(json::Value(page)) + "}}}");
    // Only the start of the page goes into the failure message, since the first one holds 51 full
    // records.
    EXPECT_EQ(rig->invoke("api_keys_list").text(), RESPONSE) << page.substr(0, 80);
  }
  zelkd.control(R"({"replies":{"GET /v1/automation/api-keys":{"status":200,"text":"{\"items\":[]}"}}})");
  // A missing next_cursor is read as null, and the reply to the caller always spells it out.
  EXPECT_EQ(rig->invoke("api_keys_list").body, R"({"items":[],"next_cursor":null})");
}

TEST_F(AutomationCommandsTest, AWorkspaceChangeBetweenTheTwoContextReadsIsRefused) {
  Context moved = context();
  moved.workspace_id = std::string(kOtherWorkspace);
  // The list reads the context once before its request and once after; the second read already
  // answers another workspace. The same holds for the local listing.
  for (std::string_view command : {"api_keys_list", "api_keys_local"}) {
    // Counted anew for each command because earlier reads add up. With 5 reads so far the
    // threshold is 6: the command's first read is the sixth and gets the old workspace, its second
    // is the seventh and gets the new one.
    const std::size_t reads = zelkd.requests_to("/context").size();
    zelkd.control(R"({"automation_context_after":{"reads":)" + std::to_string(reads + 1) +
                  R"(,"context":)" + write_context(moved) + "}}");
    const Answer answer = rig->invoke(command);
    ASSERT_FALSE(answer.ok) << command << answer.body;
    EXPECT_EQ(answer.text(), CONTEXT_CHANGED) << command;
    zelkd.control("{}");
    // The same command passes once the context stays put, so the refusal above came from the
    // change alone.
    EXPECT_TRUE(rig->invoke(command).ok) << command;
  }
}

TEST_F(AutomationCommandsTest, ShowRenameAndRevokeAnswerTheDaemonsRecord) {
  zelkd.control(R"({"automation_keys":[)" + write_key(key_record()) + "]}");
  // Two members without the surrounding braces, so that rename can append its name before the
  // object is closed.
  const std::string target = R"("id":")" + std::string(kKeyId) + R"(","expected":)" + expected_json();
  const Answer shown = rig->invoke("api_keys_show", "{" + target + "}");
  ASSERT_TRUE(shown.ok) << shown.body;
  // Must come before the rename, which changes the record that the daemon returns from then on.
  EXPECT_EQ(shown.body, write_key(key_record()));
  EXPECT_NE(shown.body.find(R"("role_ceiling":"operator")"), std::string::npos);
  EXPECT_NE(shown.body.find(R"("last_used_at":null)"), std::string::npos);
  const Answer renamed = rig->invoke("api_keys_rename", "{" + target + R"(,"name":"nightly"})");
  ASSERT_TRUE(renamed.ok) << renamed.body;
  EXPECT_EQ(renamed.value()["name"], "nightly");
  const Answer revoked = rig->invoke("api_keys_revoke", "{" + target + "}");
  ASSERT_TRUE(revoked.ok) << revoked.body;
  EXPECT_EQ(revoked.body, "null");
  // Revoking answers null, so only showing the key again proves that the daemon took it. A revoked
  // key can still be shown.
  EXPECT_EQ(rig->invoke("api_keys_show", "{" + target + "}").value()["status"], "revoked");
  // An expected context with a fifth member is the argument reader's refusal.
  const Answer loose = rig->invoke("api_keys_show", R"({"id":")" + std::string(kKeyId) + R"(","expected":{"x":1}})");
  ASSERT_FALSE(loose.ok);
  EXPECT_EQ(loose.text().rfind("invalid args `expected`", 0), 0u) << loose.text();
}

TEST_F(AutomationCommandsTest, LocalListingFolderRules) {
  fs::create_directories(keys_folder());
  // create_directories leaves the mode to the umask, so both folders are set to 0700 explicitly.
  fs::permissions(zelkd.home() / "automation", fs::perms::owner_all);
  fs::permissions(keys_folder(), fs::perms::owner_all);
  // An existing but empty folder is an empty list, not an error.
  EXPECT_EQ(rig->invoke("api_keys_local").body, "[]");

  leave_pending(credential(kKeyId));
  // Differs from the other id in its last digit only, so the two credentials lie side by side in
  // the folder.
  CredentialFile foreign = credential("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91");
  foreign.expected.workspace_id = std::string(kOtherWorkspace);
  leave_pending(foreign);
  // A publish's temporary left behind is not listed and causes no error.
  std::ofstream(keys_folder() / (std::string(TEMP_NAME_PREFIX) + "credential." + std::string(kKeyId) +
                                 ".0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e.tmp"));
  const Answer listed = rig->invoke("api_keys_local");
  ASSERT_TRUE(listed.ok) << listed.body;
  // Three files are in the folder by now, but only the credential of the current workspace is
  // listed.
  ASSERT_EQ(listed.value().size(), 1u) << listed.body;  // the other workspace's is left out
  EXPECT_EQ(listed.value()[0]["id"], std::string(kKeyId));

  // The first name is no key file at all, the second has the right shape but an id in upper case.
  // One such file fails the whole listing; it isn't skipped the way a leftover temporary is.
  for (const std::string stray : {"notes.txt", "3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B92.json"}) {
    // The unnamed stream is destroyed at the end of the statement, so the file is closed and its
    // content written before the command looks.
    std::ofstream(keys_folder() / stray) << "x";
    EXPECT_EQ(rig->invoke("api_keys_local").text(), STORAGE) << stray;
    // Without the removal, the next check would fail because of this file and prove nothing about
    // its own.
    fs::remove(keys_folder() / stray);
  }
  // A result file without its credential file.
  std::ofstream(keys_folder() / "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b93.json.result.json") << "{}";
  EXPECT_EQ(rig->invoke("api_keys_local").text(), STORAGE);
}

TEST_F(AutomationCommandsTest, TokenRotationAgainstEachWayTheDaemonAnswers) {
  // Reads the file afresh on every call, so it follows each rotation. Trailing whitespace is cut
  // because the revealed token comes without it.
  const auto token_file = [&] {
    std::string text = read_file(zelkd.home() / "zelkd.token");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  };
  const Answer before = rig->invoke("reveal_api_token");
  ASSERT_TRUE(before.ok) << before.body;
  EXPECT_EQ(before.text(), token_file());

  // The expected outcome follows the token file, not the daemon's answer: "stall" counts as
  // rotated because the file changed, while "keep", "204" and "500" leave it as it was and give
  // TOKEN_UNCHANGED.
  const struct {
    std::string_view mode;
    bool rotated;
  } cases[] = {{"rewrite", true}, {"keep", false}, {"stall", true}, {"204", false}, {"500", false}};
  for (const auto& c : cases) {
    zelkd.control(R"({"token_rotate":")" + std::string(c.mode) + R"(","token_rotate_stall_ms":1500})");
    // Read in each round, since an earlier round may already have replaced the token.
    const std::string old = token_file();
    const Answer rotated = rig->invoke("api_token_rotate");
    if (c.rotated) {
      ASSERT_TRUE(rotated.ok) << c.mode << " " << rotated.body;
      EXPECT_EQ(rotated.body, R"({"ok":true})");
      EXPECT_NE(token_file(), old) << c.mode;
    } else {
      ASSERT_FALSE(rotated.ok) << c.mode;
      EXPECT_EQ(rotated.text(), TOKEN_UNCHANGED) << c.mode;
      EXPECT_EQ(token_file(), old) << c.mode;
    }
    // The supervisor picks the token up by itself: reveal and the next request use it.
    EXPECT_EQ(rig->invoke("reveal_api_token").text(), token_file()) << c.mode;
    // This request needs the token now in force, so it would fail if the program still held the
    // old one.
    EXPECT_TRUE(rig->invoke("api_keys_context").ok) << c.mode;
  }

  zelkd.stop();
  // With the daemon stopped there is no token to show, even though one was revealed a moment
  // before.
  EXPECT_EQ(rig->invoke("reveal_api_token").text(), "daemon is not running");
  EXPECT_EQ(rig->invoke("api_token_rotate").text(), "daemon is not running");
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
