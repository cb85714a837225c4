// Browser sign-in in the real window against the cloud stand-in over TLS: the user clicks
// "Sign in", the page shows the user code and the account page's address, the stand-in browser
// (testing/fakes on PATH) receives "<authorise address>#code=<user code>" and approves that code
// through the cloud stand-in as a person would, and the page then shows the signed-in account.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { cloudForFile, startSigninProgram, withSigninProgram } from "./lib/cloud.mjs";
import { daemonSession } from "./lib/accounts.mjs";
import { waitUntil, xvfbForFile } from "./lib/harness.mjs";


const xvfb = xvfbForFile();
const cloud = cloudForFile("signin-cloud");

// The arguments of every launcher run the stand-in opener recorded, as lists.
function openerRuns(log) {
  if (!fs.existsSync(log)) return [];
  const runs = [];
  for (const run of fs.readFileSync(log, "utf8").split("\0\0")) {
    if (run) runs.push(run.split("\0"));
  }
  return runs;
}

const startProgram = (name, browser = {}) => startSigninProgram(xvfb(), cloud(), name, browser);
const withProgram = (name, browser, body) => withSigninProgram(xvfb(), cloud(), name, browser, body);

// A person who approves (or declines) the code in the browser.
const approving = (decision = "approve") => ({
  ZELK_FAKE_OPENER_APPROVE: cloud().origin,
  ZELK_FAKE_OPENER_CA: cloud().ca,
  ZELK_FAKE_OPENER_DECISION: decision,
});

test("Sign in: the code is shown, the browser approves it, the account is signed in", async () => {
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withProgram("signin", approving(), async (rig) => {
    // The page records every status it is shown, so the waiting code is seen even if the
    // approval comes quickly.
    await rig.session.execute(() => {
      window.__codes = [];
      const code = document.getElementById("signin-code");
      new MutationObserver(() => {
        if (code.textContent) window.__codes.push({ code: code.textContent, address: document.getElementById("signin-address").textContent });
      }).observe(code, { childList: true, characterData: true, subtree: true });
      document.getElementById("signin-begin").click();
    });
    const account = await rig.session.waitFor(
      () => document.getElementById("signin-account")?.dataset.email || null,
      { timeoutMs: 120000 },
    );
    assert.equal(account, "user@example.com");
    const shown = await rig.session.execute(() => window.__codes);
    assert.ok(shown.length >= 1, "the user code was shown while waiting");
    const { code, address } = shown[0];
    assert.match(code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}$/);
    assert.match(address, /^https:\/\/[^/#]+\/account\/authorize$/);
    // The browser was given the address with the code, once.
    const runs = openerRuns(rig.openerLog);
    assert.equal(runs.length, 1, JSON.stringify(runs));
    assert.deepEqual(runs[0], ["xdg-open", `${address}#code=${code}`]);
    // The account and the sign-in status are two events: the second may come a moment later.
    const state = await rig.session.waitFor(() => {
      const status = document.querySelector(".signin").dataset.status;
      return status === "signed_in" || status === "failed" ? status : null;
    }, { timeoutMs: 60000 });
    assert.equal(state, "signed_in");
    const transactions = await cloud().control("GET", "/__standin/transactions");
    assert.deepEqual(Object.values(transactions).map((t) => t.state), ["approved"]);
    const requests = await cloud().control("GET", "/__standin/requests");
    const paths = requests.filter((r) => r.path.startsWith("/v1/auth/native/")).map((r) => r.path);
    assert.ok(paths.includes("/v1/auth/native/redeem"), JSON.stringify(paths));
    assert.ok(!paths.includes("/v1/auth/native/cancel"), JSON.stringify(paths));
    for (const r of requests.filter((x) => x.path.startsWith("/v1/auth/native/"))) assert.equal(r.proof, "valid", r.path);
    assert.match(rig.log(), /step=redeem attempt=1\/3 result=ok/);
    // The browser session reached the supervised daemon (a permitted hand-over) with this device.
    assert.match(rig.log(), /step=handover attempt=1\/10 result=ok/);
    const adopted = daemonSession(rig.home);
    assert.equal(adopted.signed_in, true);
    const pin = JSON.parse(fs.readFileSync(path.join(rig.home, "device", "identity.json"), "utf8"));
    assert.equal(adopted.device_id, pin.device_id);
  });
});

test("The address under the code opens in the browser when clicked, and the window keeps the program's page", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withProgram("signin-link", {}, async (rig) => {
    await rig.session.execute(() => {
      window.__stays = true;
      document.getElementById("signin-begin").click();
    });
    const { code, address } = await rig.session.waitFor(() => {
      const code = document.getElementById("signin-code")?.textContent;
      return code ? { code, address: document.getElementById("signin-address").textContent } : null;
    }, { timeoutMs: 60000 });
    // The sign-in opened the browser itself first.
    await waitUntil(() => openerRuns(rig.openerLog).length === 1, { what: "the sign-in's own opening", timeoutMs: 60000 });
    // A person's click on the address, Enter on it, a middle click: each opens the browser once more.
    await rig.session.clickElement("#signin-address");
    await waitUntil(() => openerRuns(rig.openerLog).length === 2, { what: "the clicked address to open" });
    await rig.session.execute(() => document.getElementById("signin-address").focus());
    await rig.session.pressKeys("\uE007");
    await waitUntil(() => openerRuns(rig.openerLog).length === 3, { what: "the address to open by keyboard" });
    await rig.session.clickElement("#signin-address", { button: 1 });
    await waitUntil(() => openerRuns(rig.openerLog).length === 4, { what: "the middle-clicked address to open" });
    const runs = openerRuns(rig.openerLog);
    for (const run of runs) assert.deepEqual(run, ["xdg-open", `${address}#code=${code}`]);
    const page = await rig.session.execute(() => ({
      stays: window.__stays === true,
      origin: location.origin,
      code: document.getElementById("signin-code").textContent,
    }));
    assert.deepEqual(page, { stays: true, origin: "zelk://localhost", code });
    assert.doesNotMatch(rig.log(), /refused (to leave its own pages|a new window)/);
    await rig.session.execute(() => document.getElementById("signin-cancel").click());
  });
});

test("Cancel while waiting for the browser: the code goes away and the transaction is cancelled", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withProgram("signin-cancel", {}, async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    const code = await rig.session.waitFor(() => document.getElementById("signin-code")?.textContent || null, { timeoutMs: 60000 });
    await rig.session.execute(() => document.getElementById("signin-cancel").click());
    await rig.session.waitFor(() => document.querySelector(".signin").dataset.status === "idle");
    assert.equal(await rig.session.execute(() => document.getElementById("signin-code").textContent), "");
    await waitUntil(async () => {
      const t = await cloud().control("GET", "/__standin/transactions");
      return Object.values(t).some((x) => x.user_code === code && x.state === "cancelled");
    }, { what: "the cloud cancel", timeoutMs: 60000 });
    assert.equal(fs.existsSync(path.join(rig.home, "device", "signin.bin")), false);
  });
});

test("Declined in the browser: the page says so in words and offers Sign in again", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await withProgram("signin-deny", approving("deny"), async (rig) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    const problem = await rig.session.waitFor(() => {
      const p = document.getElementById("signin-problem");
      return p?.dataset.problem ? { word: p.dataset.problem, text: p.textContent } : null;
    }, { timeoutMs: 60000 });
    assert.equal(problem.word, "cancelled");
    assert.equal(problem.text, "The sign-in was cancelled or declined in the browser.");
    const again = await rig.session.execute(() => !document.getElementById("signin-begin").hidden);
    assert.equal(again, true);
    assert.equal(fs.existsSync(path.join(rig.home, "device", "signin.bin")), false);
    assert.match(rig.log(), /step=poll result=ended_Denied/);
  });
});
