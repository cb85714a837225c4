// A sign-out the account service does not acknowledge, in the real window against the cloud
// stand-in: the session stays on this computer, locked, and the page says what is kept, that Zelk
// tries again, and offers the sign-out again; once the service answers, that sign-out finishes and
// "Sign in" is offered.
import assert from "node:assert/strict";
import { test } from "node:test";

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
