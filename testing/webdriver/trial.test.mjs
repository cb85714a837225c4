// A newcomer's trial, as `scripts/run` sets it up: the program of this build with its signed
// stand-in payload, run by testing/trial-peers over a trial folder of its own, which starts the
// very peers scripts/run gets (the cloud and release host keeping its state in that folder, the
// daemon stand-in in its trial mode, gnome-keyring in a session bus that has no Secret Service).
// From an empty folder the person signs in, sets up sync, sets up the keys of a reset the trial's
// cloud commits (as the workspace owner would), creates an automation key and copies it,
// checks for an update and downloads it; then closes the program and starts it again (a second
// run over the same folder, with a new cloud stand-in process on a new port), finds everything as
// it was (the key on this computer and in the daemon's list), checks for an update again, finds
// the team workspace's own (empty) key list and the personal one's key again, and signs out, which
// the cloud acknowledges.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { installForFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import {
  automationLoaded, checkForUpdate, click, clipboard, createAndCopyKey, daemonRequests, downloadUpdate, listedKeys, setUpSync, show, signIn,
  signOut, switchWorkspace,
} from "./lib/screens.mjs";
import { started, trialPeers, withTrial } from "./lib/trial.mjs";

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

    // A reset of the workspace's sync keys, committed in the cloud as its owner would on the
    // account site (the trial's own control for it): the sync screen finds it when asked and
    // sets up the reset keys behind a new recovery file.
    const said = execFileSync(trialPeers, ["--sync-reset", path.join(dir, "run-home")], { encoding: "utf8" });
    const committed = JSON.parse(/committed a sync key reset: (\{.*\})/.exec(said)?.[1] ?? "null");
    assert.ok(committed, said);
    await click(rig, "sync-keys-reset-check");
    await rig.session.waitFor(() => document.getElementById("sync-keys-reset")?.getClientRects().length > 0 &&
                                    !document.getElementById("sync-keys-reset").disabled, { timeoutMs: 60000 });
    const resetFile = path.join(dir, "reset-recovery.txt");
    fs.writeFileSync(answers, `${resetFile}\n`);
    await click(rig, "sync-keys-reset");
    const reset = await rig.session.waitFor(() => {
      const m = document.getElementById("sync-keys-message");
      return m?.dataset.outcome && !document.getElementById("sync-keys-reset-check").disabled ? { outcome: m.dataset.outcome, text: m.textContent } : null;
    }, { timeoutMs: 120000 });
    assert.equal(reset.outcome, "done", reset.text);
    assert.deepEqual(daemonRequests(data, "/v1/sync/keys/setup").at(-1), { recovery_code: fs.readFileSync(resetFile, "utf8").trim(), reset: committed });
    assert.equal(await rig.session.execute(() => document.getElementById("sync-keys-reset").getClientRects().length), 0);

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

    // The team workspace, chosen by its name, has its own keys: none yet, and no refusal.
    assert.equal(await switchWorkspace(rig, "Team"), "Now working in Team.");
    assert.deepEqual(await listedKeys(rig, "Team"), { keys: [], local: [], message: "" });
    assert.equal(await switchWorkspace(rig, "Personal"), "Now working in Personal.");
    assert.deepEqual(await listedKeys(rig, "Personal"), { keys: [created.id], local: [created.id], message: "" });

    // Signing out: the daemon ends its session and the cloud acknowledges the logout, so the
    // device keeps no session file.
    await signOut(rig);
    await waitUntil(() => daemonSession(data).signed_in === false, { what: "the daemon to be signed out", timeoutMs: 60000 });
    assert.equal(fs.existsSync(path.join(data, "device", "session.bin")), false);
    assert.equal(await rig.session.execute(() => document.getElementById("status-account")?.dataset.state), "signed_out");
  });
});

test("a trial folder given as a relative path keeps the program's folders inside it", () => {
  const dir = scratchDir("trial-relative");
  try {
    // A program that only notes the folders it was given, beside the trial build's payload and
    // releases, as trial-peers finds them next to the program.
    const bin = path.join(dir, "bin");
    fs.mkdirSync(bin);
    for (const entry of ["runtime", "releases"]) fs.symlinkSync(path.join(install(), entry), path.join(bin, entry));
    const seen = path.join(dir, "seen.env");
    fs.writeFileSync(path.join(bin, "Zelk"), `#!/bin/sh\nenv | grep '^XDG_' > "${seen}"\n`, { mode: 0o755 });
    const run = spawnSync(trialPeers, ["run-home", path.join("bin", "Zelk")], {
      cwd: dir,
      encoding: "utf8",
      timeout: 120000,
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: "" },
    });
    assert.equal(run.status, 0, run.stderr);
    const folders = Object.fromEntries(fs.readFileSync(seen, "utf8").trim().split("\n").map((l) => l.split(/=(.*)/s).slice(0, 2)));
    const trial = path.join(fs.realpathSync(dir), "run-home");
    for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"]) {
      assert.ok(path.isAbsolute(folders[name]), `${name}=${folders[name]}`);
      assert.equal(path.dirname(fs.realpathSync(folders[name])), trial, name);
    }
  } finally {
    if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(dir, { recursive: true, force: true });
  }
});
