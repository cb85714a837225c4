// The account screen in the real window against the cloud stand-in: the user signs in through the
// browser, sees the profile read at once, sets the preferred language and sees it come back in the
// profile, sets up two-factor sign-in (a refused code shown as the command words it, then the
// recovery codes, after which the profile says it is on and only its removal is offered, and the
// other way round once it is turned off), lists the account's devices and removes one, each
// through the screen's own controls; removing this computer, marked in the list, is asked in the
// program's own dialog and ends signed out; and a sign-out during a browser sign-in ends that
// sign-in first.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { cloudForFile, startSigninProgram, withSigninProgram } from "./lib/cloud.mjs";
import { scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";


const xvfb = xvfbForFile();
const cloud = cloudForFile("account-cloud");

const startProgram = (name, browser = {}) => startSigninProgram(xvfb(), cloud(), name, browser);
const withProgram = (name, browser, body) => withSigninProgram(xvfb(), cloud(), name, browser, body);

const approving = () => ({ ZELK_FAKE_OPENER_APPROVE: cloud().origin, ZELK_FAKE_OPENER_CA: cloud().ca });

// Clicks a control of the page and waits until its section has finished the command it ran
// (the section counts them), giving the section's message.
async function click(rig, selector, section = selector) {
  const before = await rig.session.execute(
    (s) => Number(document.querySelector(s).closest(".account-part").querySelector(".message").dataset.done ?? 0),
    section,
  );
  await rig.session.execute((s) => document.querySelector(s).click(), selector);
  return rig.session.waitFor(
    (s, n) => {
      const message = document.querySelector(s)?.closest(".account-part")?.querySelector(".message");
      return message && Number(message.dataset.done ?? 0) > n
        ? { text: message.firstChild?.textContent ?? "", refused: message.dataset.refused === "true" }
        : null;
    },
    { timeoutMs: 60000, args: [section, before] },
  );
}

async function type(rig, id, value) {
  await rig.session.execute((i, v) => {
    document.getElementById(i).value = v;
  }, id, value);
}

// Which of these controls are drawn on the page.
async function drawn(rig, ids) {
  return rig.session.execute((all) => Object.fromEntries(all.map((i) => [i, document.getElementById(i).getClientRects().length > 0])), ids);
}

// The two-factor controls a person is offered, and what the profile line says.
async function twoFactor(rig) {
  return {
    ...(await drawn(rig, ["totp-setup", "totp-confirm", "totp-disable"])),
    totp: await rig.session.execute(() => document.getElementById("profile-details").dataset.totp ?? null),
  };
}

test("Account screen: language, two-factor set-up and the device list work from the window", async () => {
  await withProgram("account-settings", approving(), async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });
    // The profile is read as the account signs in: two-factor sign-in is off, so only its set-up
    // is offered.
    await rig.session.waitFor(() => document.getElementById("profile-details").dataset.totp || null, { timeoutMs: 60000 });
    assert.deepEqual(await twoFactor(rig), { "totp-setup": true, "totp-confirm": false, "totp-disable": false, totp: "false" });
    await cloud().control("POST", "/__standin/reset");

    // The language comes back in the profile.
    await type(rig, "profile-locale", "fr-CA");
    const saved = await click(rig, "#profile-locale-save");
    assert.equal(saved.refused, false, saved.text);
    assert.equal(await rig.session.execute(() => document.getElementById("profile-details").dataset.locale), "fr-CA");
    const requests = await cloud().control("GET", "/__standin/requests");
    const patch = requests.find((r) => r.method === "PATCH" && r.path === "/v1/me");
    assert.equal(Buffer.from(patch.body_base64, "base64").toString(), '{"locale":"fr-CA"}');
    assert.ok(requests.some((r) => r.method === "GET" && r.path === "/v1/me"));

    // Two-factor sign-in: a code the cloud refuses is shown in the cloud's words; a good one
    // gives the recovery codes, and the secret goes away.
    const setup = await click(rig, "#totp-setup");
    assert.equal(setup.refused, false, setup.text);
    const shown = await rig.session.execute(() => ({
      secret: document.getElementById("totp-secret").textContent,
      url: document.getElementById("totp-url").textContent,
    }));
    assert.match(shown.secret, /^[0-9A-F]{20}$/);
    assert.ok(shown.url.startsWith("otpauth://totp/"), shown.url);
    await type(rig, "totp-code", "12");
    const refused = await click(rig, "#totp-confirm");
    assert.deepEqual(refused, { text: "The code is not valid. Type the code your authenticator shows now.", refused: true });
    await type(rig, "totp-code", " 123456 ");
    const confirmed = await click(rig, "#totp-confirm");
    assert.equal(confirmed.refused, false, confirmed.text);
    const codes = await rig.session.execute(() => [...document.querySelectorAll("#totp-recovery-codes li")].map((li) => li.textContent));
    assert.equal(codes.length, 8);
    assert.equal(await rig.session.execute(() => document.getElementById("totp-secret").textContent), "");
    // The profile is read again: it says two-factor sign-in is on, and its removal is offered
    // instead of a second set-up.
    assert.deepEqual(await twoFactor(rig), { "totp-setup": false, "totp-confirm": false, "totp-disable": true, totp: "true" });
    assert.match(await rig.session.execute(() => document.getElementById("profile-details").textContent), /two-factor sign-in on · 8 recovery codes left/);
    assert.ok((await cloud().control("GET", "/__standin/requests")).filter((r) => r.method === "GET" && r.path === "/v1/me").length >= 2);
    // Turned off again: the profile says so, and the set-up is offered once more.
    await type(rig, "totp-password", "secret");
    await type(rig, "totp-disable-code", "654321");
    const disabled = await click(rig, "#totp-disable");
    assert.equal(disabled.refused, false, disabled.text);
    assert.deepEqual(await twoFactor(rig), { "totp-setup": true, "totp-confirm": false, "totp-disable": false, totp: "false" });

    // The device list, and one device removed with its "Remove".
    const other = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    await cloud().control("POST", "/__standin/devices", { device_id: other, sign_pub: "x", install_id: "i" });
    const listed = await click(rig, "#devices-load");
    assert.equal(listed.refused, false, listed.text);
    const ids = await rig.session.execute(() => [...document.querySelectorAll("#devices-list li")].map((li) => li.dataset.deviceId));
    assert.ok(ids.includes(other), JSON.stringify(ids));
    assert.ok(ids.length >= 2, JSON.stringify(ids));
    const removed = await click(rig, `#devices-list li[data-device-id="${other}"] .device-remove`, "#devices-load");
    assert.equal(removed.text, `Device ${other} was removed.`);
    const after = await rig.session.execute(() => [...document.querySelectorAll("#devices-list li")].map((li) => li.dataset.deviceId));
    assert.ok(!after.includes(other), JSON.stringify(after));
    const deletes = (await cloud().control("GET", "/__standin/requests")).filter((r) => r.method === "DELETE");
    assert.deepEqual(deletes.map((r) => r.target), [`/v1/devices/${other}`]);

    // Refusals before anything is sent: an argument of the wrong type, and ids that would name
    // the collection or its parent once dot segments were removed.
    await cloud().control("POST", "/__standin/reset");
    const typed = await rig.invoke("cloud_set_locale", { locale: 5 });
    assert.match(String(typed.rejected), /^invalid args `locale` for command `cloud_set_locale`/);
    for (const deviceId of ["", ".", ".."]) {
      const refused = await rig.invoke("cloud_remove_device", { deviceId });
      assert.equal(refused.rejected?.code, "device.invalid_id", JSON.stringify(refused));
    }
    assert.deepEqual(await cloud().control("GET", "/__standin/requests"), []);
  });
});

test("Account screen: this computer is marked in the device list, and its removal is asked first and ends signed out", async () => {
  await cloud().control("POST", "/__standin/reset");
  const answers = path.join(scratchDir("account-this-computer-dialogs"), "answers");
  fs.writeFileSync(answers, "");
  const shown = () => (fs.existsSync(`${answers}.shown`) ? fs.readFileSync(`${answers}.shown`, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
  await withProgram("account-this-computer", { ...approving(), ZELK_TEST_DIALOG_ANSWERS: answers }, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 120000 });
    const own = (await rig.invoke("device_info")).value.device_id;
    const other = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    await cloud().control("POST", "/__standin/devices", { device_id: other, sign_pub: "x", install_id: "i" });

    // The list marks this computer, and only this computer.
    const listed = await click(rig, "#devices-load");
    assert.equal(listed.refused, false, listed.text);
    const rows = await rig.session.execute(() => [...document.querySelectorAll("#devices-list li")].map((li) => ({
      id: li.dataset.deviceId, mine: li.dataset.thisDevice === "true", mark: li.querySelector(".this-device")?.textContent ?? null,
      remove: li.querySelector(".device-remove").textContent,
    })));
    assert.deepEqual(rows.filter((r) => r.mine), [{ id: own, mine: true, mark: "This computer", remove: "Remove this computer…" }]);
    assert.deepEqual(rows.find((r) => r.id === other), { id: other, mine: false, mark: null, remove: "Remove" });
    const thisRemove = `#devices-list li[data-device-id="${own}"] .device-remove`;

    // Declined in the program's dialog, which names the action: nothing is removed.
    fs.writeFileSync(answers, "decline\n");
    await rig.session.execute((s) => document.querySelector(s).click(), thisRemove);
    await waitUntil(() => shown().length === 1, { what: "the dialog" });
    await rig.session.waitFor((s) => !document.querySelector(s).disabled, { args: [thisRemove] });
    const asked = shown()[0];
    assert.deepEqual(asked.buttons, ["Remove this computer and sign out", "Cancel"]);
    assert.equal(asked.kind, "warning");
    assert.match(asked.message, /^Remove this computer from your account\? Zelk then signs you out here/);
    assert.equal(await rig.session.execute(() => document.getElementById("status-account").dataset.state), "active");
    assert.deepEqual((await cloud().control("GET", "/__standin/requests")).filter((r) => r.method === "DELETE"), []);

    // Accepted: this computer is removed and signed out, the background service with it, and
    // "Sign in" is offered again. The sign-in card last heard of an attempt that signed in, as after
    // a browser sign-in in this run; that no longer holds once the computer is removed.
    await rig.invoke("plugin:event|emit", { event: "browser-auth:changed", payload: { status: "signed_in", user_code: null,
      verification_uri: null, expires_at: null, problem: null, attempt_id: null } });
    await rig.session.waitFor(() => document.getElementById("signin-state").textContent === "Signed in.");
    await rig.session.execute((s) => document.querySelector(s).click(), thisRemove);
    await waitUntil(() => shown().length === 2, { what: "the second dialog" });
    const done = await rig.session.waitFor(() => {
      const outcome = document.getElementById("account-settings-outcome");
      const begin = document.getElementById("signin-begin");
      return outcome.dataset.outcome && begin.getClientRects().length > 0
        ? { outcome: outcome.dataset.outcome, text: outcome.textContent, state: document.getElementById("status-account").dataset.state }
        : null;
    }, { timeoutMs: 120000 });
    assert.deepEqual(done, {
      outcome: "removed",
      text: "This computer was removed from your account, and you are signed out here. Sign in again to use the account on this computer.",
      state: "signed_out",
    });
    assert.equal(await rig.session.execute(() => document.getElementById("account-settings-outcome").getClientRects().length > 0), true);
    const requests = await cloud().control("GET", "/__standin/requests");
    assert.deepEqual(requests.filter((r) => r.method === "DELETE").map((r) => r.target), [`/v1/devices/${own}`]);
    assert.ok(requests.some((r) => r.path === "/v1/auth/native/logout"), "the revocation is still sent");
    assert.equal(daemonSession(rig.home).signed_in, false);
    assert.equal((await rig.invoke("browser_auth_status")).value?.status, "idle");
    assert.deepEqual(await rig.session.execute(() => [document.getElementById("signin-account").textContent,
                                                      document.getElementById("signin-state").textContent]), ["Not signed in", ""]);
  });
});

test("Sign out while the browser sign-in waits: the sign-in is cancelled first and left idle", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withProgram("account-logout", {}, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    const code = await rig.session.waitFor(() => document.getElementById("signin-code")?.textContent || null, { timeoutMs: 60000 });
    const out = await rig.invoke("cloud_logout");
    assert.equal(out.value?.state, "signed_out", JSON.stringify(out));
    await rig.session.waitFor(() => document.querySelector(".signin").dataset.status === "idle");
    const status = await rig.invoke("browser_auth_status");
    assert.equal(status.value?.status, "idle", JSON.stringify(status));
    await waitUntil(async () => {
      const t = await cloud().control("GET", "/__standin/transactions");
      return Object.values(t).some((x) => x.user_code === code && x.state === "cancelled");
    }, { what: "the cloud cancel", timeoutMs: 60000 });
  });
});
