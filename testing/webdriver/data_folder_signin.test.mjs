// A trial as scripts/run sets it up (testing/trial-peers over a folder of its own, the data folder
// the XDG default), in which the person signs in, moves the data folder with "Move my data to the
// new folder" ticked, signs out and signs in again: once in the same run, once with the program
// started again between the move and the sign-out. The sign-in must work again; the page says that
// the old folder keeps its data, and where; the new folder holds the daemon's own device files but
// nothing of the program's device store (no session, no install record, no keys of its own), so no
// copy of the session outlives the sign-out.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { installForFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { click, show, signOut } from "./lib/screens.mjs";
import { started, withTrial } from "./lib/trial.mjs";

const xvfb = xvfbForFile();
const install = installForFile("data-folder-signin-install", "0.3.21", { release: true });

// Clicks "Sign in" and waits for the account, or for the page's refusal (returned as { problem }).
async function signInOrRefusal(rig) {
  await show(rig, "account");
  await rig.session.waitFor(() => {
    const b = document.getElementById("signin-begin");
    return b && !b.hidden && !b.disabled;
  }, { timeoutMs: 60000 });
  await click(rig, "signin-begin");
  return rig.session.waitFor(() => {
    const email = document.getElementById("signin-account")?.dataset.email;
    if (email) return { email };
    const problem = document.getElementById("signin-problem");
    return problem && problem.textContent && problem.getClientRects().length > 0 ? { problem: problem.textContent } : null;
  }, { timeoutMs: 120000 });
}

// The data folder moved on the settings screen, its data along; what the page then says.
async function moveDataFolder(rig, folder) {
  await show(rig, "settings");
  await rig.session.execute((f) => {
    document.getElementById("data-dir-new").value = f;
    document.getElementById("data-dir-move").checked = true;
    document.getElementById("data-dir-change").click();
  }, folder);
  return rig.session.waitFor(() => {
    const m = document.getElementById("data-dir-message");
    const s = document.getElementById("daemon-state");
    if (m?.dataset.outcome === "refused") return { refused: m.textContent };
    const kept = document.getElementById("data-dir-old-kept");
    return m?.dataset.outcome === "changed" && s?.dataset.state === "running"
      ? { message: m.textContent, kept: kept && kept.getClientRects().length > 0 ? kept.textContent : null }
      : null;
  }, { timeoutMs: 120000 });
}

// The program's own device store files: none of them belongs in the daemon's device folder.
const storeFiles = (folder) =>
  fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith(".bin") || name.includes(".bin.")) : [];

for (const restartBetween of [false, true]) {
  test(`after a data folder move${restartBetween ? " and a restart" : ""}, a sign-out and a new sign-in work`, async () => {
    const dir = scratchDir(restartBetween ? "moved-restart" : "moved");
    const moved = path.join(dir, "moved-data");
    await withTrial(xvfb(), { name: restartBetween ? "moved-restart-rig" : "moved-rig", dir, install: install() }, async (rig) => {
      const data = rig.home;
      assert.deepEqual(await signInOrRefusal(rig), { email: "user@example.com" });
      await waitUntil(() => daemonSession(data).signed_in === true, { what: "the daemon to hold the session", timeoutMs: 120000 });

      const change = await moveDataFolder(rig, moved);
      assert.equal(change.refused, undefined, `the move was refused: ${change.refused}`);
      assert.equal(change.message, `The data folder is now ${moved}.`);
      assert.equal(change.kept, `The previous folder ${data} keeps its data; Zelk does not remove it. Leave its “device” folder in place: it holds this computer's sign-in and device keys.`);
      // The daemon's device files came along; the program's device store stayed where it is.
      assert.deepEqual(storeFiles(path.join(moved, "device")), []);
      assert.ok(fs.existsSync(path.join(moved, "device", "identity.json")), "the daemon's device pin is in the new folder");
      assert.ok(fs.existsSync(path.join(data, "device", "session.bin")), "the session stays in the device store");

      if (restartBetween) {
        await rig.restart();
        await started(rig);
        await show(rig, "account");
        await rig.session.waitFor(() => document.getElementById("status-account")?.dataset.state === "active", { timeoutMs: 60000 });
      }
      // The daemon of the new folder still holds the session it was handed before the move.
      rig.home = restartBetween ? moved : data;
      await signOut(rig);
      await waitUntil(() => daemonSession(moved).signed_in === false, { what: "the daemon to be signed out", timeoutMs: 60000 });
      for (const folder of [path.join(data, "device"), path.join(moved, "device")])
        assert.equal(fs.existsSync(path.join(folder, "session.bin")), false, `a session is left in ${folder}`);

      assert.deepEqual(await signInOrRefusal(rig), { email: "user@example.com" });
      await waitUntil(() => daemonSession(moved).signed_in === true, { what: "the daemon to hold the new session", timeoutMs: 120000 });
      assert.deepEqual(storeFiles(path.join(moved, "device")), []);
    });
  });
}
