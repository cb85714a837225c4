// A newcomer's trial, as `scripts/run` sets it up: the program of this build with its signed
// stand-in payload, run by testing/trial-peers over a trial folder of its own, which starts the
// very peers scripts/run gets (the cloud and release host keeping its state in that folder, the
// daemon stand-in in its trial mode, gnome-keyring in a session bus that has no Secret Service).
// From an empty folder the person signs in, sets up sync, creates an automation key and copies it,
// checks for an update and downloads it; then closes the program and starts it again (a second
// run over the same folder, with a new cloud stand-in process on a new port), finds everything as
// it was (the key on this computer and in the daemon's list), checks for an update again, and signs
// out, which the cloud acknowledges.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { installForFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import {
  automationLoaded, checkForUpdate, clipboard, createAndCopyKey, daemonRequests, downloadUpdate, setUpSync, show, signIn,
  signOut,
} from "./lib/screens.mjs";
import { started, withTrial } from "./lib/trial.mjs";

const xvfb = xvfbForFile();
// The layout of a trial build: the program, runtime/<version> and releases/ side by side.
const install = installForFile("trial-install", "0.3.21", { release: true });

test("a trial from scripts/run's peers: sign in, sync, a key, an update, a restart and sign out", async () => {
  const dir = scratchDir("trial");
  const answers = path.join(dir, "dialog-answers.txt");
  const recovery = path.join(dir, "recovery.txt");
  await withTrial(xvfb(), { name: "trial", dir, install: install(), env: { ZELK_TEST_DIALOG_ANSWERS: answers } }, async (rig) => {
    const data = rig.home;
    // Signing in: the stand-in approves the code, the daemon is handed the session.
    assert.equal(await signIn(rig), "user@example.com");
    await waitUntil(() => daemonSession(data).signed_in === true, { what: "the daemon to hold the session", timeoutMs: 120000 });

    // Sync set-up, whose device secret goes to the keyring the trial started.
    const setup = await setUpSync(rig, answers, recovery);
    assert.equal(setup.outcome, "done", setup.message);
    assert.deepEqual(daemonRequests(data, "/v1/sync/keys/setup"), [{ recovery_code: fs.readFileSync(recovery, "utf8").trim() }]);

    // An automation key for the signed-in account, created and copied once.
    const created = await createAndCopyKey(rig, data, "trial");
    assert.equal(clipboard(xvfb().display, "UTF8_STRING"), created.credential);

    // An update, checked for and downloaded: the package verified against the signed channel.
    assert.equal(await checkForUpdate(rig), "Version 0.4.0");
    const saved = await downloadUpdate(rig);
    assert.match(path.basename(saved), /-Zelk_0\.4\.0_amd64\.deb$/);
    assert.ok(fs.statSync(saved).size > 0);

    // A second run over the same trial folder: the cloud stand-in knows the device and its session.
    await rig.restart();
    await started(rig);
    await show(rig, "account");
    assert.equal(await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 60000 }),
                 "user@example.com");
    await rig.session.waitFor(() => document.getElementById("status-account")?.dataset.state === "active", { timeoutMs: 60000 });
    await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "ready", { timeoutMs: 60000 });
    await show(rig, "automation");
    await automationLoaded(rig);
    // The key is still this computer's and still the workspace's, as the daemon kept it.
    for (const list of ["automation-local", "automation-keys"]) {
      await rig.session.waitFor((l, id) => !!document.querySelector(`#${l} li[data-key-id="${id}"]`), { args: [list, created.id], timeoutMs: 60000 });
    }
    // The channel is signed anew for this run, under a higher sequence the program accepts.
    assert.equal(await checkForUpdate(rig), "Version 0.4.0");

    // Signing out: the daemon ends its session and the cloud acknowledges the logout, so the
    // device keeps no session file.
    await signOut(rig);
    await waitUntil(() => daemonSession(data).signed_in === false, { what: "the daemon to be signed out", timeoutMs: 60000 });
    assert.equal(fs.existsSync(path.join(data, "device", "session.bin")), false);
    assert.equal(await rig.session.execute(() => document.getElementById("status-account")?.dataset.state), "signed_out");
  });
});
