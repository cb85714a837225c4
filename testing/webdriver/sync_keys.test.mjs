// The sync keys screen in the real window: a password session handed to the zelkd stand-in (live
// session mode), the device vault kept in a real gnome-keyring running in the window's own
// session bus, and the file dialogs answered from a file of answers (ZELK_TEST_DIALOG_ANSWERS).
// The user sets up sync with a new recovery file, locks sync, recovers with a replacement file,
// and authorises a rotation; the daemon receives exactly the codes the files hold.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, freePort, installForFile, putStoreFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";
import { click, daemonBodies, daemonSession, outcome, password, signedInHome, windowEnv } from "./lib/sync.mjs";

const xvfb = xvfbForFile();
const install = installForFile("sync-keys-install");
const cloud = cloudForFile("sync-keys-cloud");


// The window's environment: the installation, the file's cloud stand-in, and the test's folders.
const env = (folders) => windowEnv(install(), cloud(), folders);

test("set up sync with a recovery file, lock it, recover with a replacement and rotate, all from the window", async () => {
  const { dir, registry, home } = signedInHome("sync-keys");
  const files = path.join(dir, "recovery");
  fs.mkdirSync(files, { mode: 0o700 });
  const answers = path.join(dir, "dialog-answers.txt");
  const answer = (...lines) => fs.writeFileSync(answers, lines.map((l) => `${l}\n`).join(""));
  const port = await freePort();
  const rig = await Rig.start(xvfb(), {
    name: "sync-keys-window",
    env: env({ keyringDir: dir, home, port, registry, answers }),
  });
  rig.home = home;
  try {
    await rig.waitForVersion();
    // The session's hand-over takes the vault key from the keyring to the daemon.
    await waitUntil(() => daemonSession(home).sync_unlocked === true, { what: "the vault to reach the daemon", timeoutMs: 120000 });
    await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "ready", { timeoutMs: 60000 });

    // Set up: the new recovery file holds the code the daemon received.
    const first = path.join(files, "first.txt");
    answer(first);
    await click(rig, "sync-keys-setup");
    let result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    const code = fs.readFileSync(first, "utf8").trim();
    assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){12}$/);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/setup"), [{ recovery_code: code }]);
    assert.equal((fs.statSync(first).mode & 0o777).toString(8), "600");
    const state = await rig.session.execute(() => document.getElementById("sync-keys-state").dataset.state);
    assert.equal(state, "ready");

    // Lock: this computer and the daemon both lock.
    await click(rig, "sync-keys-lock");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/lock").at(-1), {});
    await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "locked", { timeoutMs: 30000 });
    assert.equal(daemonSession(home).sync_unlocked, false);

    // Recover with a replacement: the ceremony hands the vault over again first; both files stay.
    const second = path.join(files, "second.txt");
    answer(first, second);
    await click(rig, "sync-keys-recover");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    const replacement = fs.readFileSync(second, "utf8").trim();
    assert.notEqual(replacement, code);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/recover"), [{ recovery_code: code, replacement_recovery_code: replacement }]);
    assert.equal(fs.readFileSync(first, "utf8").trim(), code);
    assert.equal(daemonSession(home).sync_unlocked, true);

    // A rotation needs the current file: the old one is refused in the command's words.
    answer(first);
    await click(rig, "sync-keys-rotation");
    result = await outcome(rig);
    assert.deepEqual(result, { outcome: "refused", text: "This recovery file does not open the current sync key. Choose the recovery file of the workspace's current key." });
    answer(second);
    await click(rig, "sync-keys-rotation");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/rotation-code").at(-1), { recovery_code: replacement });

    // Cancelling a dialog changes nothing.
    answer("cancel");
    await click(rig, "sync-keys-setup");
    result = await outcome(rig);
    assert.equal(result.outcome, "cancelled", result.text);
    assert.equal(daemonBodies(home, "/v1/sync/keys/setup").length, 1);

    // A committed reset is announced: the reset button appears. A file that already holds a code
    // is refused (the reset retires the old code); a new file is made and sent with the reset.
    const intent = await cloud().control("POST", "/__standin/sync_reset", { workspace_id: password.workspace.id });
    await rig.session.executeAsync((i) => window.__WEBSHELL__.invoke("plugin:event|emit", { event: "sync:reset_required", payload: i }), intent);
    await rig.session.waitFor(() => !document.getElementById("sync-keys-reset").hidden, { timeoutMs: 30000 });
    answer(second);
    await click(rig, "sync-keys-reset");
    result = await outcome(rig);
    assert.equal(result.outcome, "refused", result.text);
    assert.equal(result.text, "This file holds an earlier recovery code, which the reset retires. Choose a new file name.");
    const third = path.join(files, "third.txt");
    answer(third);
    await click(rig, "sync-keys-reset");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    const resetCode = fs.readFileSync(third, "utf8").trim();
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/setup").at(-1), { recovery_code: resetCode, reset: intent });
    assert.equal(await rig.session.execute(() => document.getElementById("sync-keys-reset").hidden), true);
  } catch (error) {
    console.log(rig.output);
    console.log(rig.log());
    throw error;
  } finally {
    try {
      process.kill(rig.pid(), "SIGTERM");
      await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    } catch {}
    await rig.stop();
    const launches = path.join(home, "zelkd-standin-launches.jsonl");
    if (fs.existsSync(launches)) {
      for (const line of fs.readFileSync(launches, "utf8").split("\n").filter(Boolean)) {
        try {
          process.kill(JSON.parse(line).pid, "SIGKILL");
        } catch {}
      }
    }
  }
});

// A reset whose daemon took the request but never answered, the program killed meanwhile: after a
// restart the user retries the reset with the same file, and the daemon gets that file's code
// again, which it may already hold. While the reset's record of its files cannot be read, that
// file is refused without being called retired, and kept.
test("a reset retried after the program was killed while the daemon held its request sends the same file's code", async () => {
  const dir = scratchDir("sync-reset-kill");
  const registry = scratchDir("sync-reset-kill-registry");
  fs.chmodSync(registry, 0o700);
  const home = path.join(dir, "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  const control = (switches) =>
    fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ live_session: true, ...switches }), { mode: 0o600 });
  control({});
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(password));
  const files = path.join(dir, "recovery");
  fs.mkdirSync(files, { mode: 0o700 });
  const answers = path.join(dir, "dialog-answers.txt");
  const made = path.join(files, "reset.txt");
  fs.writeFileSync(answers, `${made}\n${made}\n${made}\n`);
  const port = await freePort();
  // Committed before the program starts, so the reset its page finds by itself is this one.
  const intent = await cloud().control("POST", "/__standin/sync_reset", { workspace_id: password.workspace.id });
  const start = (name) =>
    Rig.start(xvfb(), {
      name,
      env: env({ keyringDir: scratchDir(`${name}-keyring`), home, port, registry, answers }),
    });
  // The reset announced and run from its button, once the vault has reached the daemon.
  const resetFromWindow = async (rig) => {
    await rig.waitForVersion();
    await waitUntil(() => daemonSession(home).sync_unlocked === true, { what: "the vault to reach the daemon", timeoutMs: 120000 });
    await rig.session.waitFor(() => document.getElementById("sync-keys-vault")?.dataset.state === "ready", { timeoutMs: 120000 });
    await rig.session.executeAsync((i) => window.__WEBSHELL__.invoke("plugin:event|emit", { event: "sync:reset_required", payload: i }), intent);
    // The button takes a click once the screen is no longer busy.
    await rig.session.waitFor(() => {
      const button = document.getElementById("sync-keys-reset");
      return button && !button.hidden && !button.disabled && !document.getElementById("sync-keys-setup").disabled;
    }, { timeoutMs: 60000 });
    await click(rig, "sync-keys-reset");
  };

  let rig = await start("sync-reset-kill-first");
  rig.home = home;
  try {
    control({ reply_fault: "none", reply_fault_route: "POST /v1/sync/keys/setup" });
    await resetFromWindow(rig);
    await waitUntil(() => daemonBodies(home, "/v1/sync/keys/setup").length === 1, { what: "the daemon to take the reset", timeoutMs: 120000 })
      .catch(async (error) => {
        console.log(await rig.session.execute(() => document.getElementById("sync-keys-message")?.textContent));
        throw error;
      });
    process.kill(rig.pid(), "SIGKILL");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to end", timeoutMs: 60000 });
  } catch (error) {
    console.log(rig.log());
    throw error;
  } finally {
    await rig.stop();
  }
  const code = fs.readFileSync(made, "utf8").trim();
  assert.deepEqual(daemonBodies(home, "/v1/sync/keys/setup"), [{ recovery_code: code, reset: intent }]);

  // The next daemon has to be handed the vault again.
  const live = daemonSession(home);
  fs.writeFileSync(path.join(home, "zelkd-standin-session.json"), JSON.stringify({ ...live, sync_unlocked: false }), { mode: 0o600 });
  control({});
  // The record of the files the reset made, damaged on disk meanwhile.
  const record = path.join(home, "device", "sync-reset.bin");
  const noted = fs.readFileSync(record);
  putStoreFile(path.join(home, "device"), "sync-reset.bin", '{"v":1,"ma');
  rig = await start("sync-reset-kill-again");
  rig.home = home;
  try {
    await resetFromWindow(rig);
    let result = await outcome(rig);
    assert.deepEqual(result, {
      outcome: "refused",
      text: "Zelk could not read its record of the recovery files this reset made, so it cannot tell whether this file is one of them. Keep this file, and choose a new file name to reset again.",
    });
    assert.equal(daemonBodies(home, "/v1/sync/keys/setup").length, 1);
    assert.equal(fs.readFileSync(made, "utf8").trim(), code);
    // The record as the first run left it: the same file is taken again.
    fs.writeFileSync(record, noted, { mode: 0o600 });
    await click(rig, "sync-keys-reset");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/setup"), [
      { recovery_code: code, reset: intent },
      { recovery_code: code, reset: intent },
    ]);
    assert.equal(fs.readFileSync(made, "utf8").trim(), code);
  } catch (error) {
    console.log(rig.log());
    throw error;
  } finally {
    await rig.endProgram().catch(() => {});
    await rig.stop();
  }
});
