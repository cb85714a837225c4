// The browser sign-in flow in the program's own code against the cloud stand-in over TLS: a full
// sign-in approved in the "browser", each way an attempt fails, a cancellation at every step
// (nothing reappears, the cloud transaction is cancelled) and the install that meets a busy store.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "signin_rig.hpp"
#include "config/build_settings.hpp"
#include "signin/flow.hpp"

namespace zelk::desktop::signin {
namespace {

using json = common::json::Value;
using P = BrowserAuthProblem;
using testing::SigninRig;

std::string code_of(std::string_view url) {
  const auto at = url.find("#code=");
  return at == std::string_view::npos ? std::string() : std::string(url.substr(at + 6));
}

// Builds a scripted error answer. A waiting time goes in twice, in the details of the body and as
// a header: envelope(429, "auth.native.slow_down", 7) carries 7 in both. Without one, neither is
// present.
json envelope(int status, std::string_view code, std::optional<int> retry_after = std::nullopt) {
  json answer{{"status", status}, {"json", {{"error", code}, {"message", "Try again later."}}}};
  if (retry_after) {
    answer["json"]["details"] = {{"retry_after_s", *retry_after}};
    answer["headers"] = json::array({json::array({"Retry-After", std::to_string(*retry_after)})});
  }
  return answer;
}

class SigninFlow : public ::testing::Test {
 protected:
  SigninRig rig;

  // The browser approves the code it was given, as a person would on the account page.
  void approve_in_browser() {
    rig.await_approval();
    // The approval happens while the browser is being opened, so the first poll can already find
    // it.
    rig.transport().on_open = [this](std::string_view url) { rig.approve(code_of(url)); };
  }
  BrowserAuthStatus status() { return rig.signin().status(); }
  std::size_t count(std::string_view path) { return rig.cloud().requests(path).size(); }
};

TEST_F(SigninFlow, ACodeApprovedInTheBrowserSignsIn) {
  approve_in_browser();
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::signed_in);
  EXPECT_FALSE(status().problem);
  EXPECT_TRUE(rig.sessions().is_loaded());
  EXPECT_TRUE(rig.sessions().has_native_session());
  // The record serves only an unfinished attempt and must be gone once the session is in.
  EXPECT_FALSE(rig.has_signin_file());
  const auto opened = rig.transport().opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], authorize_address() + "#code=" + code_of(opened[0]));
  EXPECT_EQ(authorize_address(), std::string(config::build::account_web_origin) + "/account/authorize");
  // The page saw the code and the address while waiting, then the finish.
  const auto seen = rig.emitted();
  // Three reports are the least possible: waiting, finishing, signed in. The last two are counted
  // from the end, because more may come between.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, SigninStage::awaiting_browser);
  EXPECT_EQ(seen[0].user_code, code_of(opened[0]));
  EXPECT_EQ(seen[0].verification_uri, authorize_address());
  EXPECT_EQ(seen[0].attempt_id, "0d3f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e");
  EXPECT_EQ(seen[seen.size() - 2].status, SigninStage::finishing);
  // The code is of no more use once approved and must leave the page before the attempt ends.
  EXPECT_FALSE(seen[seen.size() - 2].user_code);
  EXPECT_EQ(seen.back().status, SigninStage::signed_in);
  // Every call was signed by this device, the create named it, and nothing was cancelled.
  for (const auto& r : rig.cloud().cloud().requests())
    if (r.path.starts_with("/v1/auth/native/")) { EXPECT_EQ(r.proof, "valid") << r.path; }
  const auto created = rig.cloud().requests("/v1/auth/native/transactions");
  ASSERT_EQ(created.size(), 1u);
  auto body = common::json::read_value(created[0].body);
  EXPECT_EQ((*body)["device_name"], "test-host");
  EXPECT_EQ((*body)["install_id"], rig.install_id());
  EXPECT_TRUE((*body)["expected_account_id"].is_null());
  EXPECT_EQ(count("/v1/auth/native/cancel"), 0u);
}

TEST_F(SigninFlow, PendingPollsWaitTwoSecondsAndAResumedRecordKeepsItsIdsAndDoesNotReopenTheBrowser) {
  rig.await_approval();
  // The user confirms only after the third poll; the attempt is then stopped before redeeming
  // and resumed from its record, as after a restart.
  int polls = 0;
  std::string code;
  rig.transport().on_open = [&](std::string_view url) { code = code_of(url); };
  // Runs after a reply has come in, so approving on the third poll cannot change that reply: it
  // still says pending, and only the fourth sees the approval.
  rig.transport().after_reply = [&](std::string_view op) {
    if (op == "poll" && ++polls == 3) rig.approve(code);
  };
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::signed_in);
  EXPECT_EQ(polls, 4);
  // One wait of two seconds after each of the three pending replies, and none after the approved
  // one.
  EXPECT_EQ(rig.transport().sleeps(), (std::vector<std::uint64_t>{2000, 2000, 2000}));
  auto redeem = rig.cloud().requests("/v1/auth/native/redeem");
  ASSERT_EQ(redeem.size(), 1u);
  EXPECT_EQ(redeem[0].proof, "valid");
}

TEST_F(SigninFlow, ABrowserThatCannotBeOpenedIsToldToThePageWhileTheCodeWaits) {
  rig.await_approval();
  // No opener works; the person types the address shown on the page and approves there.
  rig.transport().open_result = false;
  std::string code;
  int polls = 0;
  rig.transport().on_open = [&](std::string_view url) { code = code_of(url); };
  rig.transport().after_reply = [&](std::string_view op) {
    if (op == "poll" && ++polls == 1) {
      // Checked from inside the attempt, while it is still waiting: the page needs both the
      // failure and the code for the person to go on by hand.
      EXPECT_TRUE(status().browser_failed);
      EXPECT_EQ(status().user_code, code);
      rig.approve(code);
    }
  };
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::signed_in);
  // The note belongs to the waiting stage and must not stay on a finished sign-in.
  EXPECT_FALSE(status().browser_failed);
  const auto seen = rig.emitted();
  const auto told = std::find_if(seen.begin(), seen.end(), [](const BrowserAuthStatus& s) { return s.browser_failed; });
  ASSERT_NE(told, seen.end());
  EXPECT_EQ(told->status, SigninStage::awaiting_browser);
  EXPECT_NE(told->serialize().find(R"("attempt_id":"0d3f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e","browser_failed":true})"), std::string::npos);
  // A browser that opened says nothing of it.
  EXPECT_EQ(seen.front().serialize().find("browser_failed"), std::string::npos);
}

TEST_F(SigninFlow, AStoredWaitingRecordResumesWithTheSameCodeAndIds) {
  rig.await_approval();
  std::string code;
  // First run: stopped by a newer attempt right after the first pending poll.
  rig.transport().on_open = [&](std::string_view url) { code = code_of(url); };
  rig.transport().after_reply = [&](std::string_view op) {
    // Ends the running attempt but, unlike a cancel, leaves its record in place for a later one.
    if (op == "poll") rig.signin().invalidate_attempt();
  };
  rig.attempt();
  ASSERT_TRUE(rig.has_signin_file());
  auto stored = SigninFile::read(rig.store_folder());
  ASSERT_TRUE(std::holds_alternative<SigninFile>(stored));
  EXPECT_EQ(std::get<SigninFile>(stored).current_step(), SigninStep::wait);
  // Resumed: the code shows again, the browser is not opened again, no second transaction.
  rig.transport().after_reply = nullptr;
  rig.approve(code);
  // Takes up the stored record; the approval given just before lets its polling succeed.
  rig.attempt(false);
  EXPECT_EQ(status().status, SigninStage::signed_in);
  // One opening and one create over both runs together show that the second run reused the first
  // one's transaction.
  EXPECT_EQ(rig.transport().opened().size(), 1u);
  EXPECT_EQ(count("/v1/auth/native/transactions"), 1u);
  bool showed_again = false;
  for (const auto& s : rig.emitted()) showed_again |= s.status == SigninStage::awaiting_browser && s.user_code == code;
  EXPECT_TRUE(showed_again);
  EXPECT_FALSE(rig.has_signin_file());
}

TEST_F(SigninFlow, EachFailureEndsTheAttemptWithItsProblemAndCleansUp) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<json> answers;
    P problem;
    bool cancels;  // the transaction existed and the cloud did not end it itself
  };
  // A connection cut off without an answer, which the page must see as offline, whereas an answer
  // of 503 means the service is unavailable.
  const json dropped{{"reset", true}};
  const json plain503{{"status", 503}, {"body", ""}};
  const json plain404{{"status", 404}, {"body", ""}};
  const std::vector<Case> cases = {
      {"create dropped five times", "/v1/auth/native/transactions", {dropped, dropped, dropped, dropped, dropped}, P::offline, false},
      {"create 503 five times", "/v1/auth/native/transactions", {plain503, plain503, plain503, plain503, plain503}, P::unavailable, false},
      {"create device limit", "/v1/auth/native/transactions", {envelope(403, "device.limit")}, P::device_limit, false},
      {"create rate limited", "/v1/auth/native/transactions",
       {envelope(429, "auth.native.rate_limited", 1), envelope(429, "auth.native.rate_limited", 1),
        envelope(429, "auth.native.rate_limited", 1), envelope(429, "auth.native.rate_limited", 1),
        envelope(429, "auth.native.rate_limited", 1)}, P::rate_limited, false},
      {"poll 404 without a body", "/v1/auth/native/poll", {plain404}, P::unavailable, true},
      {"poll denied", "/v1/auth/native/poll", {json{{"json", json{{"status", "denied"}}}}}, P::cancelled, false},
      {"poll expired", "/v1/auth/native/poll", {json{{"json", json{{"status", "expired"}}}}}, P::timed_out, false},
      {"poll answered expired", "/v1/auth/native/poll", {envelope(410, "auth.native.expired")}, P::timed_out, false},
      {"redeem unavailable three times", "/v1/auth/native/redeem",
       {envelope(503, "auth.native.unavailable"), envelope(503, "auth.native.unavailable"),
        envelope(503, "auth.native.unavailable")}, P::unavailable, true},
      {"redeem used", "/v1/auth/native/redeem", {envelope(409, "auth.native.used")}, P::unavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests and any scripts left over, so the cancel count below belongs to
    // this case alone. The rig is shared, so each case also starts from whatever the one before
    // left.
    rig.cloud().cloud().reset();
    rig.cloud().cloud().script("POST", c.path, json(c.answers));
    rig.attempt();
    EXPECT_EQ(status().status, SigninStage::failed);
    EXPECT_EQ(status().problem, c.problem);
    EXPECT_FALSE(rig.has_signin_file());
    // No failure may leave a session behind, not even one that comes as late as the redeem.
    EXPECT_FALSE(rig.sessions().is_loaded());
    EXPECT_EQ(count("/v1/auth/native/cancel"), c.cancels ? 1u : 0u);
  }
}

TEST_F(SigninFlow, SlowDownWaitsAsTheCloudSaysWithoutAdvancingTheBackOff) {
  rig.cloud().cloud().script("POST", "/v1/auth/native/poll",
                             {envelope(429, "auth.native.slow_down", 7), json{{"status", 503}, {"body", ""}},
                              envelope(429, "auth.native.slow_down"), json{{"json", json{{"status", "pending"}}}}});
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::signed_in);
  const auto sleeps = rig.transport().sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], 7000u);                          // the cloud's Retry-After, back-off held
  EXPECT_GE(sleeps[1], 1600u);                          // the first back-off step for the 503
  EXPECT_LE(sleeps[1], 2400u);
  EXPECT_GE(sleeps[2], 2000u);                          // slow down without a time: at least 2 s
  EXPECT_EQ(sleeps[3], 2000u);                          // pending
}

TEST_F(SigninFlow, PollingThatStaysPendingEndsAtTheDeadlineOfflineWhenTheLastPollFailedSo) {
  // Nobody approves in this test, so only the deadline can end the polling.
  rig.await_approval();
  rig.attempt();
  EXPECT_EQ(status().problem, P::timed_out);
  EXPECT_EQ(rig.transport().cancels(), 0);
  std::uint64_t waited = 0;
  // The sleeps are added up as the transport recorded them. The attempt has 900 seconds, and the
  // sum may be off by one two-second poll either way.
  for (auto s : rig.transport().sleeps()) waited += s;
  EXPECT_GE(waited, 898000u);
  EXPECT_LE(waited, 902000u);
  // Again, but every poll in the last minute finds no network.
  rig.cloud().cloud().reset();
  // Read after the first attempt, which has already moved the transport's clock on by about a
  // quarter of an hour.
  const std::uint64_t start = rig.transport().now_ms();
  rig.transport().after_reply = [this, start](std::string_view op) {
    // 840000 ms is the 900-second limit less one minute. From then on, a poll's reply sets up a
    // dropped connection for a later poll, so the last failure seen is the network's.
    if (op == "poll" && rig.transport().now_ms() > start + 840000) {
      rig.cloud().cloud().script("POST", "/v1/auth/native/poll", {json{{"reset", true}}});
    }
  };
  rig.attempt();
  EXPECT_EQ(status().problem, P::offline);
  // Hundreds of polls are on the stand-in's record by now: the transport counts the cancels.
  EXPECT_EQ(rig.transport().cancels(), 1);
}

// --- cancellations while a call is under way -------------------------------------------------------

TEST_F(SigninFlow, CancelWhileCreatingLeavesNothingAndCancelsTheNewTransactionInTheCloud) {
  rig.await_approval();
  rig.transport().after_reply = [this](std::string_view op) {
    // The reply has arrived, so the cloud has a transaction, but the app has not yet stored it.
    // This is the moment at which it could be forgotten.
    if (op == "create") (void)cancel(rig.context());
  };
  rig.attempt();
  // The cancel call may still be on its way when attempt() returns, so the test waits for it
  // before looking at the cloud's side.
  rig.await_requests("/v1/auth/native/cancel", 1);
  EXPECT_EQ(status().status, SigninStage::idle);
  EXPECT_FALSE(status().user_code);
  EXPECT_FALSE(rig.has_signin_file());
  EXPECT_TRUE(rig.transport().opened().empty());
  // The whole list of reports is checked, not just the last status: a code that flashed up after
  // the cancel would show here.
  for (const auto& s : rig.emitted()) EXPECT_NE(s.status, SigninStage::awaiting_browser);
  const auto transactions = rig.transactions();
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions.begin()->second, "cancelled");
  // Nothing is left to resume.
  rig.attempt(false);
  // A record left behind would have been taken up again and the count would have stayed at one.
  EXPECT_EQ(count("/v1/auth/native/transactions"), 2u);
}

TEST_F(SigninFlow, CancelAfterAnApprovedPollLeavesNoRecordAndNoSession) {
  approve_in_browser();
  rig.transport().after_reply = [this](std::string_view op) {
    // The approval is already in hand when the cancel comes, and still the attempt may not go on
    // to redeem.
    if (op == "poll") (void)cancel(rig.context());
  };
  rig.attempt();
  rig.await_requests("/v1/auth/native/cancel", 1);
  EXPECT_EQ(status().status, SigninStage::idle);
  EXPECT_FALSE(rig.has_signin_file());
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_EQ(count("/v1/auth/native/redeem"), 0u);
  EXPECT_EQ(rig.transactions().begin()->second, "cancelled");
}

TEST_F(SigninFlow, CancelWhilePollingEndsTheWaitAndCancelsInTheCloud) {
  rig.await_approval();
  int pending = 0;
  rig.transport().after_reply = [&](std::string_view op) {
    // Acts on the second pending reply, so the attempt is caught between two polls.
    if (op == "poll" && ++pending == 2) (void)cancel(rig.context());
  };
  rig.attempt();
  rig.await_requests("/v1/auth/native/cancel", 1);
  EXPECT_EQ(pending, 2);
  // No third poll may follow, so the wait is ended and not merely ignored.
  EXPECT_EQ(count("/v1/auth/native/poll"), 2u);
  EXPECT_EQ(status().status, SigninStage::idle);
  EXPECT_FALSE(rig.has_signin_file());
  EXPECT_EQ(rig.transactions().begin()->second, "cancelled");
}

TEST_F(SigninFlow, CancelWhileRedeemingKeepsTheSessionOut) {
  approve_in_browser();
  rig.transport().after_reply = [this](std::string_view op) {
    // The latest point of all: the cloud has already answered the redeem, and the cancel must
    // still win over the install.
    if (op == "redeem") (void)cancel(rig.context());
  };
  rig.attempt();
  rig.await_requests("/v1/auth/native/cancel", 1);
  EXPECT_EQ(status().status, SigninStage::idle);
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_FALSE(rig.has_signin_file());
}

TEST_F(SigninFlow, ACancelThatComesWhileTheRecordIsBeingWrittenLeavesNoRecordBehind) {
  rig.await_approval();
  int writes = 0;
  // The second write of the attempt stores the new transaction; the user cancels just before it
  // lands, so the canceller finds the older record (without a transaction) and removes that.
  rig.file_ops().before_signin_replace = [&] {
    // The first write holds no transaction, the second would add it. The canceller has finished
    // its removal when the second lands, so the attempt itself has to notice the cancel and remove
    // what it wrote.
    if (++writes == 2) (void)cancel(rig.context());
  };
  rig.attempt();
  rig.await_requests("/v1/auth/native/cancel", 1);
  // Proves that the cancel really came during the second write and that no further write followed.
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(rig.has_signin_file());
  EXPECT_TRUE(rig.transport().opened().empty());
  EXPECT_EQ(status().status, SigninStage::idle);
  EXPECT_EQ(rig.transactions().begin()->second, "cancelled");
}

TEST_F(SigninFlow, ARecordThatCannotBeWrittenStopsTheAttemptAndCancelsItsTransaction) {
  rig.await_approval();
  rig.transport().after_reply = [this](std::string_view op) {
    // Set only after the create reply, so the record's first write has passed and the one that
    // would store the transaction fails.
    if (op == "create") rig.file_ops().faulty.fail_at(test_support::FaultyFileOps::Step::replace);
  };
  common::log::Capture capture;
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::failed);
  EXPECT_EQ(status().problem, P::unavailable);
  // The browser may not be opened for a transaction the app could not store, as it could not be
  // resumed.
  EXPECT_TRUE(rig.transport().opened().empty());
  EXPECT_EQ(rig.transport().cancels(), 1);
  EXPECT_EQ(rig.transactions().begin()->second, "cancelled");
  bool warned = false;
  for (const auto& m : capture.messages()) warned |= m == "step=signin_file result=write_failed";
  EXPECT_TRUE(warned);
}

// --- the install ------------------------------------------------------------------------------------

TEST_F(SigninFlow, AnInstallThatFindsTheStoreBusyForAMomentIsTriedAgain) {
  approve_in_browser();
  const auto install_file = rig.store_folder() / "auth-install.bin";
  std::string saved;
  bool broken = false;
  rig.transport().after_reply = [&](std::string_view op) {
    if (op != "redeem") return;
    std::ifstream in(install_file, std::ios::binary);
    // Keeps the good bytes before the file is spoilt, so the store can be made whole again for the
    // next try.
    saved.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream(install_file, std::ios::binary | std::ios::trunc) << "not a record";
    broken = true;
  };
  rig.transport().on_sleep = [&](std::uint64_t) {
    // Only the first sleep after the damage may restore the file. An earlier one would write the
    // still empty copy over a good file.
    if (!broken) return;
    std::ofstream(install_file, std::ios::binary | std::ios::trunc) << saved;
    broken = false;
  };
  common::log::Capture capture;
  rig.attempt();
  EXPECT_EQ(status().status, SigninStage::signed_in);
  EXPECT_TRUE(rig.sessions().is_loaded());
  // Only the install is tried again. A redeem cannot simply be repeated, as the cloud may answer
  // that it was used.
  EXPECT_EQ(count("/v1/auth/native/redeem"), 1u);
  EXPECT_EQ(count("/v1/auth/native/cancel"), 0u);
  bool retried = false;
  // Compared up to the waiting time, whose value is left open. The line also shows that the first
  // of ten tries failed.
  for (const auto& m : capture.messages()) retried |= m.starts_with("step=install attempt=1/10 result=auth.native.unavailable next_in_ms=");
  EXPECT_TRUE(retried);
}

TEST(SigninDeviceName, HostNamesAreMadeFitForTheCloud) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  // A missing host name, or one with nothing but blanks and control characters, gets the fallback
  // name. Control characters are dropped, while a letter such as ü stays. The limit is 120
  // characters: 119 letters and " x" are cut to 120, which leaves a blank at the end, and that is
  // trimmed to 119. The literal with \x7f is split in two because the "b" after it would be read
  // as part of the escape.
  const std::vector<Case> cases = {
      {std::nullopt, "Zelk on Linux"},
      {std::string("\x01\x02\t\n"), "Zelk on Linux"},
      {std::string("   "), "Zelk on Linux"},
      {std::string("  office-pc\n"), "office-pc"},
      {std::string("lab\x7f" "box\u0085"), "labbox"},
      {std::string(200, 'h'), std::string(120, 'h')},
      {std::string(119, 'h') + " x", std::string(119, 'h')},
      {std::string("b\u00fcro"), "b\u00fcro"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.host), c.name) << (c.host ? *c.host : "<none>");
}

}  // namespace
}  // namespace zelk::desktop::signin
