// The signed update check against the release host stand-in: channel documents, checksum lists,
// release records and installer signatures made and signed at test time by the real minisign
// tool, served over HTTPS with the test CA, with per-file faults scripted on the host.
#include <gtest/gtest.h>

#include "updates_support.hpp"
#include "zelk/common/time_format.hpp"

namespace us = zelk::desktop::update_security;
namespace ust = zelk::desktop::update_security::testing;
namespace json = zelk::common::json;
using zelk::desktop::settings::UpdateChannel;

namespace {

// Milliseconds, the unit that iso() takes and the rig's clock is set in, so offsets add directly
// to rig.now(): 10 * kMinute is 600,000, and 48 * 60 * kMinute is two days.
constexpr std::int64_t kMinute = 60'000;

// Reads ms as time since the system clock's epoch and writes it in the form the channel document's
// dates take. The milliseconds have to survive in the text, because the clock test steps over its
// limit by a single one.
std::string iso(std::int64_t ms) {
  return zelk::common::format_rfc3339_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// Folds a result into one string, so a table can hold success and each error text in the same
// column. It fits anything that tests as bool and has a string error(); the value of a success is
// dropped, so tests that need it keep the result themselves.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

TEST(UpdateCheck, NewerStableReleaseIsOfferedAndBecomesPending) {
  ust::UpdateRig rig("update-stable");
  const auto published = rig.host().publish({{"version", "0.4.0"}, {"notes", "Faster start."}, {"sequence", 3}});
  auto reply = rig.check_text();
  ASSERT_TRUE(reply) << reply.error();
  // The whole text is compared, so the order of the members counts and an extra member would fail
  // the test.
  EXPECT_EQ(*reply, R"({"version":"0.4.0","notes":"Faster start.","action":"manual","channel":"stable"})");

  // Only the stable channel is asked for, each file once, the updater's pointer last.
  EXPECT_EQ(rig.host().fetched(), (std::vector<std::string>{
                                      "channels/stable.signed.json", "channels/stable.signed.json.minisig",
                                      "0.4.0/SHA256SUMS.txt", "0.4.0/SHA256SUMS.txt.minisig", "0.4.0/release.json",
                                      "0.4.0/Zelk_0.4.0_amd64.deb.sig", "linux/x86_64/latest.json"}));
  // The mark is what later checks are held against: the sequence, the digest of the signed
  // document and the clock at the time of the check. The sequence is published as 3 here, so a
  // mark left at the default of 1 would show.
  auto mark = rig.mark("stable");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->sequence, 3u);
  EXPECT_EQ(mark->signed_digest, published["document_sha256"]);
  EXPECT_EQ(mark->clock_highwater_ms, rig.now());
  EXPECT_FALSE(rig.mark("beta"));

  // Both the lock result and pending() are tested before anything is read through them. The
  // pending update carries the signed digest and URL for a later download, and saved_path stays
  // empty because a check downloads no package.
  auto guard = rig.security().lock();
  ASSERT_TRUE(guard && guard->pending());
  EXPECT_EQ(guard->pending()->version, "0.4.0");
  EXPECT_EQ(guard->pending()->platform.sha256, published["package"]["sha256"]);
  EXPECT_EQ(guard->pending()->update.download_url, published["package"]["url"]);
  EXPECT_FALSE(guard->pending()->saved_path);
}

TEST(UpdateCheck, NothingNewerMeansActionNoneWithoutAskingTheUpdater) {
  ust::UpdateRig rig("update-none");
  rig.host().publish({{"version", "0.4.0"}});
  // The published version is 0.4.0, so the two rounds cover an installed version equal to it and
  // one above it. Neither may be offered.
  for (const char* installed : {"0.4.0", "0.5.1"}) {
    rig.set_installed(installed);
    // fetched() accumulates, so it is emptied here to make the search for latest.json below cover
    // this round alone.
    rig.host().forget_requests();
    auto reply = rig.check_text();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"version":"0.4.0","notes":"Zelk 0.4.0","action":"none","channel":"stable"})");
    for (const auto& path : rig.host().fetched()) EXPECT_EQ(path.find("latest.json"), std::string::npos) << installed;
    auto guard = rig.security().lock();
    EXPECT_FALSE(guard->pending());
  }
  // The mark follows from the verified document, not from an offer, so it is kept even when there
  // is nothing to install.
  EXPECT_TRUE(rig.mark("stable"));
}

TEST(UpdateCheck, BetaChannelOffersTheNewerBetaAndMarksBothChannels) {
  ust::UpdateRig rig("update-beta");
  rig.host().publish({{"version", "0.4.0"}});
  rig.host().publish({{"version", "0.5.0-beta.1"}, {"channel", "beta"}, {"sequence", 9}});
  rig.set_channel(UpdateChannel::Beta);
  auto reply = rig.check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["version"], "0.5.0-beta.1");
  EXPECT_EQ((*reply)["channel"], "beta");
  EXPECT_EQ((*reply)["action"], "manual");
  // Each channel has its own mark: beta takes the published 9, while stable, published without a
  // sequence, has 1. Both documents are verified even though only the beta release is offered.
  EXPECT_EQ(rig.mark("beta")->sequence, 9u);
  EXPECT_EQ(rig.mark("stable")->sequence, 1u);
  auto fetched = rig.host().fetched();
  // The last request is the beta pointer, so the stable pointer is not asked for once the newer
  // beta entry has been confirmed.
  EXPECT_EQ(fetched.back(), "channels/beta/linux/x86_64/latest.json");
  EXPECT_EQ(fetched.front(), "channels/stable.signed.json");
}

TEST(UpdateCheck, BetaFailuresFallBackToStable) {
  ust::UpdateRig rig("update-beta-fallback");
  rig.host().publish({{"version", "0.4.0"}});
  rig.host().publish({{"version", "0.5.0-beta.1"}, {"channel", "beta"}});
  rig.set_channel(UpdateChannel::Beta);

  // The beta document cannot be fetched: the stable release is offered.
  rig.host().script("channels/beta.signed.json", {json::Value{{"status", 503}}});
  auto reply = rig.check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["version"], "0.4.0");
  EXPECT_EQ((*reply)["channel"], "stable");
  EXPECT_FALSE(rig.mark("beta"));

  // The beta pointer offers nothing: it is skipped and the stable entry decides.
  rig.host().script("channels/beta/linux/x86_64/latest.json", {json::Value{{"status", 204}}});
  reply = rig.check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["version"], "0.4.0");
  // The beta document itself was verified this time, so its mark is set although its release was
  // passed over.
  EXPECT_TRUE(rig.mark("beta"));

  // Both documents fail: the stable document's error is the check's.
  rig.host().script("channels/stable.signed.json.minisig", {json::Value{{"status", 404}}});
  // The two faults differ in kind so that the text shows whose error is reported: the 404 on the
  // stable signature gives the message expected below, whereas the beta document arrives with
  // status 200 and the wrong bytes.
  rig.host().script("channels/beta.signed.json", {json::Value{{"status", 200}, {"body", "{}"}}});
  EXPECT_EQ(error_of(rig.check()), "release metadata unavailable or too large");
}

TEST(UpdateCheck, StableDocumentWithAPrereleaseIsRefused) {
  ust::UpdateRig rig("update-prerelease");
  // No channel is named, so this goes out as a properly signed stable document. The refusal
  // therefore comes from the version's prerelease part and not from a signature.
  rig.host().publish({{"version", "0.4.0-rc.1"}});
  EXPECT_EQ(error_of(rig.check()), "stable channel contains a prerelease");
  // A check that fails leaves nothing pending for a download.
  EXPECT_EQ(error_of(rig.download()), "check for a verified update first");
}

TEST(UpdateCheck, HighWaterMarkRefusesReplayedOrOtherDocuments) {
  ust::UpdateRig rig("update-replay");
  rig.host().publish({{"sequence", 2}});
  ASSERT_TRUE(rig.check());
  // Copied before anything else is published, so the later comparisons can show that refused
  // documents left the mark untouched.
  const std::string accepted_digest = rig.mark("stable")->signed_digest;

  // The same document again passes and keeps the mark.
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(rig.mark("stable")->signed_digest, accepted_digest);

  // An older signed document (sequence 1), validly signed, is a replay.
  rig.host().publish({{"sequence", 1}});
  EXPECT_EQ(error_of(rig.check()), "signed update sequence went backwards or changed identity");
  // Another document with the accepted sequence is refused as well.
  rig.host().publish({{"sequence", 2}, {"notes", "other"}});
  EXPECT_EQ(error_of(rig.check()), "signed update sequence went backwards or changed identity");
  EXPECT_EQ(rig.mark("stable")->signed_digest, accepted_digest);
  // A higher sequence moves the mark on.
  rig.host().publish({{"sequence", 3}});
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(rig.mark("stable")->sequence, 3u);
}

TEST(UpdateCheck, ClockTenMinutesOffEitherWay) {
  ust::UpdateRig rig("update-clock");
  // Read once, so that every issue date, expiry and clock setting below is an offset from the same
  // instant.
  const std::int64_t now = rig.now();
  // Issued ten minutes ahead of this clock: accepted; a moment later: not current.
  rig.host().publish({{"issued_at", iso(now + 10 * kMinute)}, {"expires_at", iso(now + 60 * kMinute)}});
  ASSERT_TRUE(rig.check());
  // The sequence has to rise to 2: a different document that kept sequence 1 would clash with the
  // mark just stored, and the date limit would not be what is tested.
  rig.host().publish({{"sequence", 2}, {"issued_at", iso(now + 10 * kMinute + 1)}, {"expires_at", iso(now + 60 * kMinute)}});
  EXPECT_EQ(error_of(rig.check()), "signed channel is not current");

  rig.host().publish({{"sequence", 3}});
  rig.set_now(now);
  ASSERT_TRUE(rig.check());
  // Nine minutes back passes and the clock high-water stays; eleven minutes back is refused.
  rig.set_now(now - 9 * kMinute);
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(rig.mark("stable")->clock_highwater_ms, now);
  rig.set_now(now - 11 * kMinute);
  EXPECT_EQ(error_of(rig.check()), "system clock moved back; reconnect after correcting the clock");
  // Expired documents are not current.
  rig.set_now(now + 48 * 60 * kMinute);
  EXPECT_EQ(error_of(rig.check()), "signed channel is not current");
}

TEST(UpdateCheck, EachFetchFault) {
  ust::UpdateRig rig("update-fetch-faults");
  // Well below the 4,000 ms delay of the slow case, so that case reliably times out without making
  // the test wait for the default limit.
  rig.set_fetch_timeout(std::chrono::milliseconds(1500));
  rig.host().publish({{"version", "0.4.0"}});
  // The limit for a channel document is 65,536 bytes: this body is one byte over it and the next
  // one fills it exactly.
  const std::string big(65'537, ' ');
  const std::string exact(65'536, ' ');
  struct Case {
    const char* name;
    std::string path;
    json::Value answer;
    std::string expected;
  };
  // Each row puts one fault on one file. A bad status or an announced length over the limit is
  // refused before the body counts, a chunked body is cut off while it is read, a body that ends
  // early is incomplete, and a late or dropped answer means the store is unavailable. Faults on
  // later files also show that the earlier files passed.
  const std::vector<Case> cases = {
      {"status 500", "channels/stable.signed.json", {{"status", 500}}, "release metadata unavailable or too large"},
      {"redirect, not followed", "channels/stable.signed.json",
       {{"status", 302}, {"headers", json::Value::array({json::Value::array({"location", "/elsewhere"})})}, {"body", ""}},
       "release metadata unavailable or too large"},
      {"announced length over the limit", "channels/stable.signed.json",
       {{"body", big}, {"content_length", 70'000}}, "release metadata unavailable or too large"},
      {"streamed past the limit", "channels/stable.signed.json", {{"body", big}, {"chunked", true}},
       "release metadata exceeds limit"},
      // Exactly the limit is read; its bytes are then not the signed document.
      {"exactly the limit", "channels/stable.signed.json", {{"body", exact}, {"chunked", true}},
       "update signature is not valid"},
      {"no length, the real bytes", "channels/stable.signed.json", {{"chunked", true}}, "ok"},
      {"length larger than the body", "channels/stable.signed.json", {{"content_length", 5000}},
       "release response incomplete"},
      {"broken off mid-body", "0.4.0/release.json", {{"abort_after", 100}}, "release response incomplete"},
      {"slower than the time-out", "0.4.0/SHA256SUMS.txt", {{"delay_ms", 4000}}, "release store unavailable"},
      {"connection dropped", "0.4.0/SHA256SUMS.txt.minisig", {{"reset", true}}, "release store unavailable"},
      {"signature file missing", "0.4.0/Zelk_0.4.0_amd64.deb.sig", {{"status", 404}},
       "release metadata unavailable or too large"},
      {"over-long checksum list", "0.4.0/SHA256SUMS.txt", {{"body", std::string(131'073, 'a')}, {"chunked", true}},
       "release metadata exceeds limit"},
  };
  // All rows share one rig. Fetching the same document again agrees with its mark, so an earlier
  // row that got as far as storing one does not disturb the next.
  for (const auto& c : cases) {
    rig.host().script(c.path, {c.answer});
    EXPECT_EQ(error_of(rig.check()), c.expected) << c.name;
  }
}

TEST(UpdateCheck, UpdaterAnswerMustAgreeWithTheSignedData) {
  ust::UpdateRig rig("update-updater");
  rig.host().publish({{"version", "0.4.0"}});
  // The pointer as published serves as the template for the edits, so a row differs from the
  // signed data in just the one place it names. value() throws if the file is not JSON.
  const auto pointer =
      json::read_value(zelk::test::fixtures::read_file(rig.host().tree() / "linux" / "x86_64" / "latest.json")).value();
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string expected;
  };
  // The error text depends on where the difference lies: in the top-level members or this
  // platform's own entry, in the set of platforms, or in another platform's entry. A pointer whose
  // platforms member has the wrong type counts as unavailable, not as different.
  const std::vector<Case> cases = {
      {"as published", [](auto&) {}, "ok"},
      {"one more key", [](auto& p) { p["extra"] = 1; }, "unsigned updater response differs from signed channel"},
      {"no pub_date", [](auto& p) { p.erase("pub_date"); }, "unsigned updater response differs from signed channel"},
      {"other notes", [](auto& p) { p["notes"] = "x"; }, "unsigned updater response differs from signed channel"},
      {"download URL with a query",
       [](json::Value& p) { p["platforms"]["linux-x86_64-deb"]["url"] = p["platforms"]["linux-x86_64-deb"]["url"].get<std::string>() + "?a=1"; },
       "unsigned updater response differs from signed channel"},
      {"another signature", [](auto& p) { p["platforms"]["linux-x86_64-deb"]["signature"] = "c2ln"; },
       "unsigned updater response differs from signed channel"},
      {"no windows-x86_64", [](auto& p) { p["platforms"].erase("windows-x86_64"); },
       "unsigned updater platforms differ from signed channel"},
      {"windows entry with another URL", [](auto& p) { p["platforms"]["windows-x86_64"]["url"] = "https://x.test/"; },
       "unsigned updater URL or signature differs from signed channel"},
      {"platforms not an object", [](auto& p) { p["platforms"] = json::Value::array(); },
       "legacy updater pointer unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row; editing the template itself would carry the extra key of the
    // second row into all the later ones.
    json::Value answer = pointer;
    c.edit(answer);
    rig.host().script("linux/x86_64/latest.json", {json::Value{{"json", answer}}});
    EXPECT_EQ(error_of(rig.check()), c.expected) << c.name;
  }
  // 204 is the updater's way of saying there is no update, which contradicts the signed newer
  // version. With a beta entry the check could move on to stable, but here stable is the only
  // entry, so the contradiction becomes the error. A 500 says nothing about versions and is
  // reported as unavailable.
  rig.host().script("linux/x86_64/latest.json", {json::Value{{"status", 204}}});
  EXPECT_EQ(error_of(rig.check()), "legacy updater pointer did not offer signed version");
  rig.host().script("linux/x86_64/latest.json", {json::Value{{"status", 500}}});
  EXPECT_EQ(error_of(rig.check()), "legacy updater pointer unavailable");
}

TEST(UpdateCheck, SequenceRulesAndSelection) {
  using zelk::desktop::settings::UpdateHighwater;
  // Two different digests of the accepted form, 64 lower-case hex digits. The malformed row swaps
  // only the first letter for a capital, so its length is still right and the case alone is
  // refused.
  const std::string d(64, 'd');
  const std::string e(64, 'e');
  // Large enough that now - 600,001 stays positive; otherwise the row for a clock set back would
  // run into the negative-clock error instead.
  const std::int64_t now = 1'000'000'000;
  struct Case {
    const char* name;
    std::optional<UpdateHighwater> stored;
    std::uint64_t sequence;
    std::string digest;
    std::int64_t now;
    std::string expected;
  };
  // The stored mark lists sequence, digest and clock in that order. An equal sequence passes only
  // with an equal digest, while a higher one may bring any well-formed digest. The last two rows
  // use an acceptable sequence, so only the clock decides: 600,000 ms back is allowed and 600,001
  // is not.
  const std::vector<Case> cases = {
      {"first document", std::nullopt, 1, d, now, "ok"},
      {"sequence 0", std::nullopt, 0, d, now, "invalid signed update identity"},
      {"malformed digest", std::nullopt, 1, "D" + d.substr(1), now, "invalid signed update identity"},
      {"negative clock", std::nullopt, 1, d, -1, "invalid signed update identity"},
      {"same document", UpdateHighwater{5, d, now}, 5, d, now, "ok"},
      {"same sequence, other document", UpdateHighwater{5, d, now}, 5, e, now,
       "signed update sequence went backwards or changed identity"},
      {"lower sequence", UpdateHighwater{5, d, now}, 4, d, now, "signed update sequence went backwards or changed identity"},
      {"higher sequence", UpdateHighwater{5, d, now}, 6, e, now, "ok"},
      {"clock back exactly ten minutes", UpdateHighwater{5, d, now}, 6, e, now - 600'000, "ok"},
      {"clock back a millisecond more", UpdateHighwater{5, d, now}, 6, e, now - 600'001,
       "system clock moved back; reconnect after correcting the clock"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(us::check_sequence(c.stored, c.sequence, c.digest, c.now)), c.expected) << c.name;

  // Parsed for beta, where prereleases are allowed, so these fail by their form alone. Build
  // metadata is refused too, although semantic versioning permits it.
  for (auto text : {"1.2.3+build.7", "1.2.3.4", "1.2", "", "1.2.3_4", "1.2.3-" }) {
    EXPECT_EQ(error_of(us::parse_update_version(text, UpdateChannel::Beta)), "invalid update version") << text;
  }
  // The limit is 64 characters for the whole text: "1.2.3-" has 6, so 59 more make 65 and fail,
  // while 58 make exactly 64 and pass.
  EXPECT_EQ(error_of(us::parse_update_version("1.2.3-" + std::string(59, 'a'), UpdateChannel::Beta)), "invalid update version");
  EXPECT_TRUE(us::parse_update_version("1.2.3-" + std::string(58, 'a'), UpdateChannel::Beta));
  EXPECT_TRUE(us::parse_update_version("1.2.3-rc.1", UpdateChannel::Beta));

  // Builds a verified entry with only the fields that selection needs here. The parse result is
  // dereferenced unchecked, so v must be a valid version; parsing for beta accepts prereleases
  // whichever channel c is.
  auto entry = [](UpdateChannel c, const char* v) {
    us::VerifiedChannelRelease r;
    r.candidate = c;
    r.version_text = v;
    r.version = *us::parse_update_version(v, UpdateChannel::Beta);
    return r;
  };
  // Equal versions: the stable entry first; a beta entry paired with the stable candidate is dropped.
  std::vector<us::CandidateResult> same;
  same.emplace_back(UpdateChannel::Stable, entry(UpdateChannel::Stable, "1.2.0"));
  same.emplace_back(UpdateChannel::Beta, entry(UpdateChannel::Beta, "1.2.0"));
  auto sorted = us::select_verified_channels(std::move(same));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->front().candidate, UpdateChannel::Stable);
  std::vector<us::CandidateResult> mismatch;
  // The first value is the channel that was asked for, the entry's own candidate the channel it
  // claims to be. They disagree, and since no other entry is left, the reason for dropping it
  // becomes the error. An empty list has an error of its own.
  mismatch.emplace_back(UpdateChannel::Stable, entry(UpdateChannel::Beta, "1.2.0"));
  EXPECT_EQ(error_of(us::select_verified_channels(std::move(mismatch))), "update channel mismatch");
  EXPECT_EQ(error_of(us::select_verified_channels({})), "no update channel verified");
}

}  // namespace
