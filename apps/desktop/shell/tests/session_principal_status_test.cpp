// What the session store publishes: the Events principal (with the retained user id) and the
// account status with its comparison key, in sequences of publications that show what emits and
// what does not.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;
namespace log = common::log;
using Reason = PrincipalUnavailable::Reason;

// Saves this computer's pin and keys (the test ids and keys) and establishes them.
void establish(StoreFixture& fixture, SessionManager& manager) {
  // Goes through the same store folder the manager was opened on. The manager is already open
  // here, so these files are picked up by the device_id call below and not at opening.
  const auto store = ss::SecretStore::on_disk(fixture.folder());
  ASSERT_TRUE(device::save_pin(store, device::test_device::pin(1)));
  ASSERT_TRUE(device::save_keys(store, device::test_device::keys_record(1)));
  auto identity = manager.device_id();
  // A failed ASSERT leaves this helper alone, not the test that called it; the test would carry on
  // without an identity.
  ASSERT_TRUE(identity) << identity.error();
  ASSERT_EQ((*identity)->device_id, device::test_device::kDeviceId);
}

// Records the flag of each notification in order, so a test can check both how many there were and
// what they said. The function from fn() points back at this object, which therefore has to stay
// in place for as long as the manager may publish.
struct Hook {
  std::vector<bool> calls;
  std::function<void(bool)> fn() {
    return [this](bool changed) { calls.push_back(changed); };
  }
};

TEST(EventsPrincipal, SignedOutUnknownAndKnown) {
  {
    StoreFixture fixture;
    auto manager = fixture.open();
    EXPECT_EQ(manager->events_principal(), EventsPrincipal(PrincipalSignedOut{}));
    // Signed out is a definite answer, so it is also what the store remembers as published last.
    // The unreadable session below leaves that field empty instead.
    EXPECT_EQ(manager->with_state([](SessionState& s) { return s.last_published_principal; }),
              EventsPrincipal(PrincipalSignedOut{}));
  }
  {
    StoreFixture fixture;
    put(fixture.folder(), "session.bin", "garbage");
    auto manager = fixture.open();
    // A session file that cannot be read is not the same as none: somebody may be signed in, so
    // the principal is unknown and not signed out.
    EXPECT_EQ(manager->events_principal(), EventsPrincipal(PrincipalUnavailable{Reason::unknown}));
    EXPECT_FALSE(manager->with_state([](SessionState& s) { return s.last_published_principal.has_value(); }));
  }
  {
    StoreFixture fixture;
    put_json(fixture.folder(), "session.bin", browser_json());
    put_json(fixture.folder(), kInstallFile, install_json());
    auto manager = fixture.open();
    // Without an established identity there is no signing key to name.
    EXPECT_EQ(manager->events_principal(), EventsPrincipal(PrincipalUnavailable{Reason::unknown}));
    establish(fixture, *manager);
    // With session, install record and identity all present the principal is complete: user,
    // workspace, device id and signing key. The last two come from the identity, which is why the
    // same files gave unknown before it was established.
    EXPECT_EQ(manager->events_principal(),
              EventsPrincipal(PrincipalKnown{std::string(kAccount), std::string(kWorkspace),
                                             std::string(device::test_device::kDeviceId), sign_pub()}));
    manager->set_file_out_of_step();
    // The out-of-step flag outranks a principal that could be named a moment ago: session and
    // identity are unchanged, yet the answer turns to pending.
    EXPECT_EQ(manager->events_principal(), EventsPrincipal(PrincipalUnavailable{Reason::pending}));
  }
}

TEST(EventsPrincipal, TheUserIdIsRetainedOnlyWhenTheTokenProvesIt) {
  struct Case {
    const char* what;
    // Edits the claims before the token is built from them, so each case differs from the proving
    // token in one claim.
    std::function<void(json::Value&)> claims;
    bool retained;
  };
  const Case cases[] = {
      {"proving token", [](auto&) {}, true},
      {"uppercase sub", [](auto& c) { c["sub"] = "A1B2C3D4-E5F6-4789-8ABC-DEF012345678"; }, false},
      {"token for another workspace", [](auto& c) { c["ws"] = kAccount; }, false},
      {"token for another device", [](auto& c) { c["dev"] = device::test_device::kOtherDeviceId; }, false},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    auto claims = shell_claims();
    c.claims(claims);
    auto session = password_json();
    session["access"] = token(claims);
    // The session names the workspace the token has to agree with. In the third case the token's
    // ws claim holds another id, so it proves nothing about this session.
    session["workspace"] = {{"id", kWorkspace}, {"name", nullptr}};
    put_json(fixture.folder(), "session.bin", session);
    auto manager = fixture.open();
    establish(fixture, *manager);
    const auto principal = manager->events_principal();
    EXPECT_EQ(std::holds_alternative<PrincipalKnown>(principal), c.retained) << c.what;
    // Read back from disk to show that the user id is saved with the session, and that a token
    // which fails the proof leaves no id in the file.
    auto stored = SessionFile::deserialize(*payload_of(fixture.folder(), "session.bin"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->principal_user_id.has_value(), c.retained) << c.what;
    if (c.retained) { EXPECT_EQ(std::get<PrincipalKnown>(principal).user_id, kAccount); }
  }
}

TEST(EventsPrincipal, PublicationsAndTheHook) {
  StoreFixture fixture;
  auto session = browser_json();
  put_json(fixture.folder(), "session.bin", session);
  put_json(fixture.folder(), kInstallFile, install_json());
  auto manager = fixture.open();
  establish(fixture, *manager);
  Hook hook;
  ASSERT_TRUE(manager->install_principal_hook(hook.fn()));
  // There is room for one hook. A second installation is refused with an error and does not
  // replace the first, whose calls are counted below.
  EXPECT_EQ(manager->install_principal_hook([](bool) {}).error(), "Events transition already installed");

  const EventsPrincipal known = manager->events_principal();
  ASSERT_TRUE(std::holds_alternative<PrincipalKnown>(known));
  // Unchanged without force: no notification, even against another stored principal (which the
  // definite value still replaces).
  manager->publish_events_principal(known, false);
  EXPECT_TRUE(hook.calls.empty());
  // Set by hand to a value that differs from the current principal, so that the next call can show
  // two things apart: the hook stays silent, and the stored value is still brought back to the
  // known principal.
  manager->with_state([](SessionState& s) { s.last_published_principal = PrincipalSignedOut{}; });
  manager->publish_events_principal(known, false);
  EXPECT_TRUE(hook.calls.empty());
  EXPECT_EQ(manager->with_state([](SessionState& s) { return s.last_published_principal; }), known);

  // A local sign-out begins: pending, forced through, the stored principal left as it was.
  manager->with_state([](SessionState& s) { s.local_sign_out_pending = true; });
  manager->publish_events_principal(known, true);
  EXPECT_EQ(hook.calls, std::vector<bool>{true});
  // Pending is announced but not stored. The last definite principal stays, so the sign-out that
  // follows still has something to differ from.
  EXPECT_EQ(manager->with_state([](SessionState& s) { return s.last_published_principal; }), known);

  // The session goes: signed out differs from what was stored last.
  manager->with_state([](SessionState& s) {
    // Ends the pending phase and drops the session in one step under with_state; with the pending
    // flag still set, the principal would not come out as signed out.
    s.local_sign_out_pending = false;
    s.session.reset();
    s.note_session_changed();
  });
  manager->publish_events_principal(known, false);
  // The parentheses are needed: the preprocessor does not treat braces as grouping, so the comma
  // in the list would otherwise split the macro's arguments.
  EXPECT_EQ(hook.calls, (std::vector<bool>{true, true}));
  EXPECT_EQ(manager->with_state([](SessionState& s) { return s.last_published_principal; }),
            EventsPrincipal(PrincipalSignedOut{}));
  EXPECT_FALSE(manager->with_state([](SessionState& s) { return s.daemon_handover.has_value(); }));
}

TEST(AccountStatus, WhatEmitsAndWhatDoesNot) {
  StoreFixture fixture;
  auto manager = fixture.open();
  Emitted seen;
  manager->publish_status(seen.emitter());
  manager->publish_status(seen.emitter());
  // The second call finds the same status and sends nothing. The first is sent although nothing
  // changed since opening, so the page gets a starting state.
  ASSERT_EQ(seen.payloads.size(), 1u);
  // The whole text is compared, which fixes the names and order of the members and shows that
  // empty ones are written as null instead of being left out.
  EXPECT_EQ(seen.payloads[0],
            R"({"state":"signed_out","device_id":null,"sign_pub":null,"workspace":null,"email":null,)"
            R"("session_kind":null,"online":false,"last_refresh_at":null,"last_error":null,"removed":false,)"
            R"("device_removed":false,"checked":true,"reason":null,)"
            R"("sync_vault":{"state":"locked","reason":"sync.vault_not_loaded"},)"
            R"("daemon":{"session":"none","device_id_match":null,"daemon_device_id":null,"grant_ready":false,)"
            R"("sync_ready":false,"generation":null},"handover_blocker":null,"cloud_url":"https://cloud.test"})");

  // Members outside the key change nothing on their own...
  manager->set_connectivity(std::nullopt, true);
  // The online flag, this blocker and the refresh time are all changed before a single publish.
  // That nothing is sent shows that none of the three is part of the comparison key.
  manager->set_handover_blocker(HandoverBlocker::key_conflict);
  manager->with_state([](SessionState& s) { s.last_refresh_at = "2026-12-19T09:00:00Z"; });
  manager->publish_status(seen.emitter());
  EXPECT_EQ(seen.payloads.size(), 1u);
  // ...and ride along with the next change that is announced.
  manager->set_connectivity(std::string("network"), true);
  manager->publish_status(seen.emitter());
  ASSERT_EQ(seen.payloads.size(), 2u);
  // The new error is what triggered this payload, but the payload is built from the full status,
  // so the three quiet changes arrive with it.
  const auto last = seen.last();
  EXPECT_EQ(last["online"], true);
  EXPECT_EQ(last["last_refresh_at"], "2026-12-19T09:00:00Z");
  EXPECT_EQ(last["last_error"], "network");
  EXPECT_EQ(last["handover_blocker"], "key_conflict");

  // A failed emission is logged and not retried for the same status.
  log::Capture capture;
  // Taking the error away changes the key, so the publish below does try to emit.
  manager->set_connectivity(std::nullopt, false);
  manager->publish_status([](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no window"));
  });
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"emit account:changed: no window"});
  manager->publish_status(seen.emitter());
  // The working emitter gets nothing: the failed attempt already counted this status as announced,
  // and a further payload needs another change of the key.
  EXPECT_EQ(seen.payloads.size(), 2u);
}

TEST(AccountStatus, PublishersRacingOverOneChangeEmitItOnce) {
  StoreFixture fixture;
  auto manager = fixture.open();
  std::mutex mutex;
  std::vector<std::string> payloads;
  // Called from several publisher threads, so the list is guarded. The checks after the joins read
  // it without the lock, since no thread is left to write.
  const Emitter emit = [&](std::string_view, std::string_view json_text) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex);
    payloads.emplace_back(json_text);
    return {};
  };
  for (int round = 0; round < 20; ++round) {
    // A different error in each round gives a new key, so each round has one change to announce
    // and six threads that all see it.
    manager->set_connectivity("error-" + std::to_string(round), false);
    std::vector<std::thread> publishers;
    for (int t = 0; t < 6; ++t) publishers.emplace_back([&] { manager->publish_status(emit); });
    for (auto& p : publishers) p.join();
    // One payload per round: after round 0 there is 1, after round 19 there are 20. Two publishers
    // announcing the same change would give more, and a lost change fewer.
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(round + 1));
    EXPECT_NE(payloads.back().find("\"error-" + std::to_string(round) + "\""), std::string::npos);
  }
}

TEST(AccountStatus, StateAndReasonRules) {
  struct Case {
    const char* what;
    std::optional<json::Value> session;
    bool install;
    // Runs on the opened manager, for conditions that live in memory and cannot be laid out as
    // files beforehand.
    std::function<void(SessionManager&)> then;
    std::string state;
    bool reason;
    json::Value session_kind;
  };
  auto revoked = browser_json();
  revoked["principal_pending"] = true;
  auto suspended = password_json();
  suspended["suspended_at"] = "2026-12-01T00:00:00Z";
  auto publishing = browser_json();
  publishing["native"]["publication_pending"] = true;
  // Each locked row has one obstacle: a file out of step, a pending publication or an epoch that
  // did not advance. The first of them is locked even with no session, where the state would
  // otherwise be signed out.
  const Case cases[] = {
      {"signed out", std::nullopt, false, [](auto&) {}, "signed_out", false, nullptr},
      {"signed out, file out of step", std::nullopt, false, [](auto& m) { m.set_file_out_of_step(); }, "locked", true,
       nullptr},
      {"password session", password_json(), false, [](auto&) {}, "active", false, "password"},
      {"suspended", suspended, false, [](auto&) {}, "suspended", false, "password"},
      {"browser session", browser_json(), true, [](auto&) {}, "active", false, "browser"},
      {"publication pending", publishing, true, [](auto&) {}, "locked", true, "browser"},
      {"epoch not advanced", browser_json(), true,
       [](auto& m) { m.with_state([](SessionState& s) { s.authority_epoch_not_advanced = true; }); }, "locked", true,
       "browser"},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    if (c.session) put_json(fixture.folder(), "session.bin", *c.session);
    if (c.install) put_json(fixture.folder(), kInstallFile, install_json());
    auto manager = fixture.open();
    c.then(*manager);
    const auto status = manager->status();
    EXPECT_EQ(status.state, c.state) << c.what;
    EXPECT_EQ(status.reason.has_value(), c.reason) << c.what;
    // The rows that expect a reason share one code, whatever the obstacle was, so the reason does
    // not tell which one applies.
    if (c.reason) { EXPECT_EQ(*status.reason, "auth.native.unavailable") << c.what; }
    // The session kind and the checked flag are compared in the serialized status, the form the
    // page receives, with a missing kind appearing as null.
    const auto written = *json::read_value(status.serialize());
    EXPECT_EQ(written["session_kind"], c.session_kind) << c.what;
    // In these rows the status counts as checked when there was no session to load, and as
    // unchecked when one was read from disk and nothing has confirmed it yet.
    EXPECT_EQ(written["checked"], !c.session) << c.what;
  }
}

TEST(AccountStatus, AnUnreadableSessionFileShowsLockedNotASignInThatCannotWork) {
  // The store owes a sign-out it cannot see through: the status must not offer a sign-in.
  StoreFixture fixture;
  put(fixture.folder(), "session.bin", "garbage");
  auto manager = fixture.open();
  Emitted seen;
  manager->publish_status(seen.emitter());
  ASSERT_EQ(seen.payloads.size(), 1u);
  EXPECT_EQ(seen.last()["state"], "locked");
  EXPECT_EQ(seen.last()["reason"], "auth.native.unavailable");
  EXPECT_EQ(seen.last()["session_kind"], nullptr);
  // Cleared (as a new installation or the finished sign-out clears it), the status follows.
  manager->with_state([](SessionState& s) { s.principal_unknown = false; });
  manager->publish_status(seen.emitter());
  // Clearing the flag changes the state from locked to signed out, so the status is announced
  // again without a restart, although the garbage file is still on disk.
  ASSERT_EQ(seen.payloads.size(), 2u);
  EXPECT_EQ(seen.last()["state"], "signed_out");
}

}  // namespace
}  // namespace zelk::desktop::session
