// A person's first day with the program, in the real window under Xvfb against every stand-in
// (the supervised zelkd stand-in, the cloud and release host, a real gnome-keyring as the Secret
// Service, the stand-in browser that approves the sign-in code, the X clipboard): from an empty
// home they sign in through the browser, the daemon receives the session and this device's keys,
// they set up sync with a recovery file, create an automation key and copy it once, switch to the
// team workspace and back, close the program and start it again (it comes back signed in, on the
// screen they left, with sync and the key as they were), check for an update and download it, and
// sign out: the daemon ends signed out and the device store keeps no session file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { daemonSession } from "./lib/accounts.mjs";
import { cloudForFile, startSigninProgram } from "./lib/cloud.mjs";
import { keyringWrapper, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import {
  automationLoaded, checkForUpdate, clipboard, createAndCopyKey, daemonRequests, downloadUpdate, pageStatus, setUpSync, show, signIn, signOut,
  switchWorkspace,
} from "./lib/screens.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const makeRelease = path.resolve(here, "..", "release-host", "make_release.mjs");
const TEAM = "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";
const PERSONAL = "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f";

const xvfb = xvfbForFile();
const cloud = cloudForFile("journey-cloud");

const xclip = (target) => clipboard(xvfb().display, target);

test("a person's journey: sign in, sync, a key, workspaces, a restart, an update and sign out", async () => {
  const install = await cloud().pairingInstall();
  // The release host offers 0.4.0 beside the signed release of the running version.
  const published = JSON.parse(execFileSync(process.execPath, [makeRelease, JSON.stringify({
    dir: path.join(install, "releases"), base: `${cloud().origin}/zelk-releases/desktop`, version: "0.4.0", notes: "Faster start.",
  })], { encoding: "utf8" }).split("\n")[0]);
  await cloud().control("POST", "/__standin/switches", { await_approval: true });

  const dir = scratchDir("journey");
  const answers = path.join(dir, "dialog-answers.txt");
  const recovery = path.join(dir, "recovery.txt");
  const env = {
    ZELK_BIN: keyringWrapper(dir, path.join(install, "Zelk")),
    ZELK_TEST_DIALOG_ANSWERS: answers,
    ZELK_FAKE_OPENER_APPROVE: cloud().origin,
    ZELK_FAKE_OPENER_CA: cloud().ca,
    ZELK_FAKE_OPENER_DECISION: "approve",
  };
  const control = { automation_context: "live" };
  let rig = await startSigninProgram(xvfb(), cloud(), "journey", env, { control });
  const { home } = rig.folders;
  const device = path.join(home, "device");
  try {
    // Sign in through the browser.
    assert.equal(await signIn(rig), "user@example.com");
    // The daemon holds the session, for this device and its keys.
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to hold the session", timeoutMs: 120000 });
    const pin = JSON.parse(fs.readFileSync(path.join(device, "identity.json"), "utf8"));
    assert.equal(daemonSession(home).device_id, pin.device_id);
    assert.match(daemonSession(home).sign_pub ?? "", /^[A-Za-z0-9+/]{43}=$/);

    // Sync with a recovery file.
    const setup = await setUpSync(rig, answers, recovery);
    assert.equal(setup.outcome, "done", setup.message);
    const code = fs.readFileSync(recovery, "utf8").trim();
    assert.deepEqual(daemonRequests(home, "/v1/sync/keys/setup"), [{ recovery_code: code }]);

    // An automation key, copied once.
    const created = await createAndCopyKey(rig, home, "journey");
    assert.equal(xclip("UTF8_STRING"), created.credential);
    assert.deepEqual(await rig.invoke("api_key_copy_once", { id: created.id }), { value: { copied: false } });

    // To the team workspace and back, each chosen by its name.
    for (const [target, name] of [[TEAM, "Team"], [PERSONAL, "Personal"]]) {
      const said = await switchWorkspace(rig, name);
      assert.ok(said.includes(name), said);
      assert.equal(daemonSession(home).workspace_id, target);
    }

    // Closed and started again: the program comes back where it was.
    await show(rig, "automation");
    process.kill(rig.pid(), "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    await rig.stop({ keepFolders: true });
    rig = await startSigninProgram(xvfb(), cloud(), "journey-2", env, { folders: rig.folders, signedOut: false });
    assert.equal(await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null, { timeoutMs: 60000 }),
                 "user@example.com");
    assert.equal(await rig.session.execute(() => document.getElementById("screen-area").dataset.screen), "automation");
    await rig.session.waitFor(() => document.getElementById("status-account")?.dataset.state === "active", { timeoutMs: 60000 });
    await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "ready", { timeoutMs: 60000 });
    await automationLoaded(rig);
    await rig.session.waitFor((id) => !!document.querySelector(`#automation-local li[data-key-id="${id}"]`), { args: [created.id], timeoutMs: 60000 });
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to still hold the session" });

    // An update: checked, downloaded and verified.
    assert.equal(await checkForUpdate(rig), "Version 0.4.0");
    assert.deepEqual(fs.readFileSync(await downloadUpdate(rig)), fs.readFileSync(published.package.path));

    // Signed out: the daemon too, and no session file is left on this device.
    await signOut(rig);
    await waitUntil(() => daemonSession(home).signed_in === false, { what: "the daemon to be signed out", timeoutMs: 60000 });
    assert.equal(fs.existsSync(path.join(device, "session.bin")), false);
  } catch (error) {
    console.log(rig.output, rig.log());
    console.log(await pageStatus(rig));
    throw error;
  } finally {
    await rig.stop({ keepFolders: false });
    if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(dir, { recursive: true, force: true });
  }
});
