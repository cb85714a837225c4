/*
 * Feeds in-memory browsers replies, and for the disk cases an engine folder built by the fixtures,
 * to the choice of the default engine and to its verification. A body is built from BrowserWire
 * records, turned into bytes and passed on with an optional wanted release and a shared stop
 * check. The first fixture stops at the choice, which needs no files; the derived one adds an
 * installed engine and compares the reply with a runtime home and target. Refusals are told apart
 * by error kind for the choice and, in the folder test, by message for the proof.
 */
#include "core/sdk_engine/default_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/engine_fixture.hpp"
#include "fixtures/fixture_dir.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::sdk_engine {
namespace {

namespace fx = zelk::test::fixtures;
using Kind = EngineError::Kind;
using std::chrono::steady_clock;

// Builds a record whose fields agree with one another, so a test can break one at a time. The
// Chromium version is the text before "-zelk.": "126.0.6478.61-zelk.3" gives "126.0.6478.61", and
// the folder becomes home + "/browsers/126.0.6478.61-zelk.3". No file is created.
BrowserWire listed(std::string version, std::string target, bool is_default, std::string home = "/home/u/zelk") {
  const std::string chromium = version.substr(0, version.find("-zelk."));
  const std::string folder = home + "/browsers/" + version;
  return {version, chromium, std::move(target), folder, folder + "/browser/zelk-browser", "2026-12-01T09:30:00Z",
          1024, is_default};
}

class DefaultEngineTest : public ::testing::Test {
 protected:
  // Must stay declared before stop_, which is built from it; members are initialised in
  // declaration order. Tests flip this flag after construction and expect the stop check to
  // notice.
  std::atomic<bool> cancel_{false};
  StopCheck stop_{steady_clock::now() + std::chrono::minutes(10), cancel_};

  // The body is passed as a view of the caller's string, which lives until the call returns.
  // Without a release, whichever item is the default is accepted.
  EngineResult<BrowserWire> choose(const std::string& body, std::optional<std::string_view> release = std::nullopt) {
    return choose_default_engine(common::byte_view(body), release, stop_);
  }
};

TEST_F(DefaultEngineTest, ChoosesTheOneDefaultAmongVersionsAndTargets) {
  // The default stands third, and its version is listed for Windows too, so neither position nor
  // version alone picks it out.
  const auto body = fx::browsers_reply({
      listed("125.0.6422.141-zelk.7", "linux-x64", false),
      listed("126.0.6478.61-zelk.3", "windows-x64", false),
      listed("126.0.6478.61-zelk.3", "linux-x64", true),
      listed("126.0.6478.61-zelk.2", "linux-x64", false),
  });
  auto chosen = choose(body);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->version, "126.0.6478.61-zelk.3");
  EXPECT_EQ(chosen->target, "linux-x64");
  EXPECT_TRUE(choose(body, "126.0.6478.61-zelk.3"));
  // Naming a release does not select it from the list. It must equal the version of the default,
  // so zelk.2 is refused although the reply lists it for the same target.
  EXPECT_EQ(choose(body, "126.0.6478.61-zelk.2").error().kind(), Kind::ReleaseMismatch) << "a listed non-default";
}

TEST_F(DefaultEngineTest, ReplyRefusals) {
  // Starts from a record that would be accepted as the default and applies one change, so the
  // refusal comes from that change. Items placed after a default pass false, or they would count
  // as a second default.
  const auto with = [](std::function<void(BrowserWire&)> change, bool is_default = true) {
    BrowserWire w = listed("1.2.3.4-zelk.5", "linux-x64", is_default);
    change(w);
    return w;
  };
  const auto good = listed("1.2.3.4-zelk.5", "linux-x64", true);
  const auto other = listed("1.2.3.4-zelk.6", "linux-x64", false);
  const auto bad_time = with([](auto& w) { w.installed_at = std::string(65, 't'); }, false);
  // The mixed cases pin the order of checks. Items are judged in turn and a found default does not
  // end the scan: good, good, bad stops at the second default with MultipleDefaults, while good,
  // bad, good stops at the malformed item with InvalidInventory.
  const std::vector<std::tuple<const char*, std::string, Kind>> cases = {
      {"empty list", fx::browsers_reply({}), Kind::NoDefaultEngine},
      {"no item is the default", fx::browsers_reply({other}), Kind::NoDefaultEngine},
      {"default then a 65-byte installed_at", fx::browsers_reply({good, bad_time}), Kind::InvalidInventory},
      {"default then a tab in installed_at",
       fx::browsers_reply({good, with([](auto& w) { w.installed_at = "a\tb"; }, false)}), Kind::InvalidInventory},
      {"two defaults then a malformed item", fx::browsers_reply({good, good, bad_time}), Kind::MultipleDefaults},
      {"malformed item before the second default", fx::browsers_reply({good, bad_time, good}), Kind::InvalidInventory},
      {"empty installed_at", fx::browsers_reply({with([](auto& w) { w.installed_at.clear(); })}), Kind::InvalidInventory},
      {"path with a trailing separator", fx::browsers_reply({with([](auto& w) { w.path += "/"; })}), Kind::InvalidInventory},
      {"relative executable", fx::browsers_reply({with([](auto& w) { w.executable = "browser/zelk"; })}), Kind::InvalidInventory},
      {"unknown target", fx::browsers_reply({with([](auto& w) { w.target = "linux-arm64"; })}), Kind::InvalidInventory},
      {"bad release", fx::browsers_reply({with([](auto& w) { w.version = "1.2.3-zelk.5"; })}), Kind::InvalidInventory},
      {"bad Chromium", fx::browsers_reply({with([](auto& w) { w.chromium = "1.2.3"; })}), Kind::InvalidInventory},
      {"size above 8 GiB", fx::browsers_reply({with([](auto& w) { w.size_bytes = 8589934593ull; })}), Kind::InvalidInventory},
      {"byte-order mark", "\xEF\xBB\xBF" + fx::browsers_reply({good}), Kind::InvalidInventory},
      {"not JSON", "{\"items\":[", Kind::InvalidInventory},
      {"unknown key", R"({"items":[],"next":null})", Kind::InvalidInventory},
  };
  for (const auto& [name, body, kind] : cases) {
    auto r = choose(body);
    // Must be an assertion that ends the test, because the next line reads the error, which exists
    // only after a refusal.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), kind) << name;
  }
  // The largest accepted values, one below the refused ones in the table: 8 GiB is 8589934592
  // bytes, and installed_at may hold 64 bytes.
  EXPECT_TRUE(choose(fx::browsers_reply({with([](auto& w) { w.size_bytes = 8589934592ull; })})));
  EXPECT_TRUE(choose(fx::browsers_reply({with([](auto& w) { w.installed_at = std::string(64, '~'); })})));
}

TEST_F(DefaultEngineTest, SizeBoundComesBeforeCancellation) {
  // Raised before the first call, so the order of the checks shows: a body of 0 or 65537 bytes is
  // still reported as InvalidInventory, and only a body of acceptable size gets as far as the
  // cancellation, reported as TimedOut.
  cancel_ = true;
  const std::string valid = fx::browsers_reply({listed("1.2.3.4-zelk.5", "linux-x64", true)});
  EXPECT_EQ(choose("").error().kind(), Kind::InvalidInventory);
  EXPECT_EQ(choose(std::string(65537, ' ')).error().kind(), Kind::InvalidInventory);
  EXPECT_EQ(choose(valid).error().kind(), Kind::TimedOut);
  // The same stop check is used again after the flag is lowered, so a cancellation must not stick
  // to it.
  cancel_ = false;
  // 65536 bytes is still a reply: valid JSON padded with white space.
  EXPECT_TRUE(choose(valid + std::string(65536 - valid.size(), ' ')));
}

class DefaultEngineOnDiskTest : public DefaultEngineTest {
 protected:
  fx::FixtureDir dir_{"default-engine"};
  // Built inside dir_, so it has to be declared after it.
  fx::EngineFolder engine_ = fx::build_engine(dir_ / "home");

  // The home and target of the runtime are given apart from the items, so a test can make the two
  // disagree. The body is a named local to keep its bytes alive during verification.
  EngineResult<VerifiedEngine> resolve(const std::vector<BrowserWire>& items, std::string home,
                                       std::string target = "linux-x64",
                                       std::optional<std::string_view> release = std::nullopt) {
    const std::string body = fx::browsers_reply(items);
    return verify_default_engine(common::byte_view(body), home, target, release, stop_);
  }
};

TEST_F(DefaultEngineOnDiskTest, ResolvesAndProvesTheDefault) {
  const std::string home = engine_.home.string();
  // Shares version and folder path with the installed engine, and differs in target and in not
  // being the default.
  const auto windows = listed(engine_.plan.version, "windows-x64", false, home);
  const auto older = listed("125.0.6422.141-zelk.7", "linux-x64", false, home);
  // A trailing "/" or "/." on the runtime home must not matter: the three spellings lead to the
  // same engine folder.
  for (const auto& runtime_home : {home, home + "/", home + "/."}) {
    auto verified = resolve({older, windows, engine_.wire}, runtime_home);
    ASSERT_TRUE(verified) << runtime_home << ": " << verified.error().message();
    EXPECT_EQ(verified->engine_record().path, engine_.folder.string());
  }
  EXPECT_TRUE(resolve({engine_.wire}, home, "linux-x64", engine_.plan.version));
  EXPECT_EQ(resolve({engine_.wire}, home, "linux-x64", "126.0.6478.61-zelk.4").error().kind(), Kind::ReleaseMismatch);
}

TEST_F(DefaultEngineOnDiskTest, DefaultMustLiveInItsOwnFolder) {
  const std::string home = engine_.home.string();
  // Changes a copy of the record that resolves in the test above. When only the path is changed,
  // the executable still names the original folder.
  const auto moved = [&](std::function<void(BrowserWire&)> change) {
    BrowserWire w = engine_.wire;
    change(w);
    return w;
  };
  // Relative_path() drops the root, so "/x/home" becomes "x/home". In the last case the folder
  // still ends in the right version, but under "engines" instead of "browsers".
  const std::vector<std::tuple<const char*, std::vector<BrowserWire>, std::string, std::string>> cases = {
      {"default for windows", {moved([](auto& w) { w.target = "windows-x64"; })}, home, "linux-x64"},
      {"runtime for windows", {engine_.wire}, home, "windows-x64"},
      {"folder of another home", {engine_.wire}, home + "2", "linux-x64"},
      {"relative runtime home", {engine_.wire}, engine_.home.relative_path().string(), "linux-x64"},
      {"folder of another version", {moved([&](auto& w) { w.path = home + "/browsers/126.0.6478.61-zelk.2"; })}, home,
       "linux-x64"},
      {"folder outside browsers", {moved([&](auto& w) { w.path = home + "/engines/" + w.version; })}, home, "linux-x64"},
  };
  for (const auto& [name, items, runtime_home, target] : cases) {
    auto r = resolve(items, runtime_home, target);
    ASSERT_FALSE(r) << name;
    // The message is the same for the whole table and does not tell which rule refused, hence the
    // case name in the output.
    EXPECT_EQ(r.error().message(), "The installed engine proof could not be verified.") << name;
  }
}

}  // namespace
}  // namespace zelk::bridge::sdk_engine
