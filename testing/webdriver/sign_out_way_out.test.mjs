// A sign-out the account service does not acknowledge, in the real window against the cloud
// stand-in: the session stays on this computer, locked, and the page says what is kept, that Zelk
// tries again, and offers the sign-out again; once the service answers, that sign-out finishes and
// "Sign in" is offered. A sign-out the service can never acknowledge, because this computer was
// removed from the account elsewhere, is said to be so and is ended on this computer.
import assert from "node:assert/strict";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { cloudForFile, withSigninProgram } from "./lib/cloud.mjs";
import { xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const cloud = cloudForFile("sign-out-way-out-cloud");

test("an unacknowledged sign-out leaves a locked account with words and a way out", async () => {
  await cloud().control("POST", "/__standin/switches", { await_approval: false });
  const approving = { ZELK_FAKE_OPENER_APPROVE: cloud().origin, ZELK_FAKE_OPENER_CA: cloud().ca };
  await withSigninProgram(xvfb(), cloud(), "sign-out-way-out", approving, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });

    // Every logout the service receives meanwhile fails, the hand-over's own retries included.
    const refusal = { status: 503, json: { error: "service_unavailable", message: "Try again later." } };
    await cloud().control("POST", "/__standin/script", { method: "POST", path: "/v1/auth/native/logout", answers: Array(50).fill(refusal) });
    await rig.session.execute(() => document.getElementById("account-sign-out").click());
    const locked = await rig.session.waitFor(() => {
      const m = document.getElementById("account-message");
      const b = document.getElementById("account-sign-out");
      return m.querySelector(".refusal-detail") && !b.disabled
        ? { message: m.firstChild.textContent, detail: m.querySelector(".refusal-detail").textContent, action: b.textContent,
            header: document.getElementById("status-account-text").textContent, signin: document.getElementById("signin-account").textContent,
            begin: document.getElementById("signin-begin").getClientRects().length > 0 }
        : null;
    }, { timeoutMs: 120000 });
    assert.equal(locked.message, "The account service did not confirm the sign-out. The session stays on this computer, locked, and Zelk tries again each time it connects. Check your network connection, then try again.");
    assert.match(locked.detail, /auth\.native\.unavailable/);
    assert.equal(locked.action, "Try the sign-out again");
    assert.match(locked.header, /^Locked: the sign-out is not confirmed yet — user@example\.com/);
    assert.equal(locked.signin, "user@example.com is being signed out: see below.");
    assert.equal(locked.begin, false);

    // The service answers again: the same sign-out, tried once more from the page, goes through.
    await cloud().control("POST", "/__standin/reset");
    await rig.session.execute(() => document.getElementById("account-sign-out").click());
    await rig.session.waitFor(() => {
      const b = document.getElementById("signin-begin");
      return b.getClientRects().length > 0 && document.getElementById("status-account").dataset.state === "signed_out";
    }, { timeoutMs: 120000 });
    assert.equal(await rig.session.execute(() => document.querySelector(".card.account").hidden), true);
  });
});

test("a sign-out the account service can never confirm is said to be so and ended on this computer", async () => {
  await cloud().control("POST", "/__standin/reset");
  const approving = { ZELK_FAKE_OPENER_APPROVE: cloud().origin, ZELK_FAKE_OPENER_CA: cloud().ca };
  await withSigninProgram(xvfb(), cloud(), "sign-out-removed-elsewhere", approving, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });

    // This computer is removed from the account elsewhere; then the user signs out here.
    const own = (await rig.invoke("device_info")).value.device_id;
    await cloud().control("POST", "/__standin/remove_device", { device_id: own });
    await rig.session.execute(() => document.getElementById("account-sign-out").click());
    const locked = await rig.session.waitFor(() => {
      const b = document.getElementById("account-sign-out");
      return b.dataset.action === "end_here" && !b.disabled
        ? { state: document.getElementById("account-state").textContent, action: b.textContent,
            header: document.getElementById("status-account-text").textContent }
        : null;
    }, { timeoutMs: 120000 });
    assert.equal(locked.state, "The account service no longer knows this computer or the session of user@example.com (for example, this computer was removed from the account), so it will never confirm the sign-out. Until the sign-out is ended, the session stays on this computer, locked: nothing is synced or run with it. End the sign-out on this computer; you can sign in again afterwards.");
    assert.equal(locked.action, "End the sign-out on this computer");
    assert.match(locked.header, /^Locked: the sign-out can only be ended on this computer — user@example\.com/);
    assert.equal(daemonSession(rig.home).signed_in, false, "the background service is signed out meanwhile");

    // Ended here: signed out, and "Sign in" is offered again.
    await rig.session.execute(() => document.getElementById("account-sign-out").click());
    await rig.session.waitFor(() => {
      const b = document.getElementById("signin-begin");
      return b.getClientRects().length > 0 && document.getElementById("status-account").dataset.state === "signed_out";
    }, { timeoutMs: 120000 });
    const revocations = (await cloud().control("GET", "/__standin/requests")).filter((r) => r.path === "/v1/auth/native/logout");
    assert.ok(revocations.length >= 2, "the service was asked again before the sign-out was ended here");
    assert.ok(revocations.every((r) => r.body_base64 === revocations[0].body_base64), "the same revocation each time");
  });
});
