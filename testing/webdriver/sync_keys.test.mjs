// The sync keys screen in the real window: a password session handed to the zelkd stand-in (live
// session mode), the device vault kept in a real gnome-keyring running in the window's own
// session bus, and the file dialogs answered from a file of answers (ZELK_TEST_DIALOG_ANSWERS).
// The user sets up sync with a new recovery file, locks sync, recovers with a replacement file,
// and authorises a rotation; the daemon receives exactly the codes the files hold.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, freePort, installForFile, keyringWrapper, putStoreFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";

const xvfb = xvfbForFile();
const install = installForFile("sync-keys-install");
const cloud = cloudForFile("sync-keys-cloud");


const password = {
  v: 1,
  email: "user@example.com",
  refresh: "password-refresh",
  signed_in_at: "2026-01-01T00:00:00Z",
  workspace: { id: "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f", name: "Personal" },
};

const daemonSession = (home) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, "zelkd-standin-session.json"), "utf8"));
  } catch {
    return {};
  }
};

// The bodies the daemon stand-in received on a route, parsed.
function daemonBodies(home, route) {
  const file = path.join(home, "zelkd-standin-requests.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => r.method === "POST" && r.path === route)
    .map((r) => JSON.parse(r.body));
}

// The program's environment in these tests: a keyring of its own, the cloud stand-in, the
// dialogs' answers and the daemon on `port`.
function windowEnv({ keyringDir, home, port, registry, answers }) {
  return {
    ZELK_BIN: keyringWrapper(keyringDir, path.join(install(), "Zelk")),
    ZELK_HOME: home,
    ZELKD_PORT: String(port),
    XDG_DATA_HOME: registry,
    ZELK_TEST_CLOUD_ORIGIN: cloud().origin,
    ZELK_TEST_CLOUD_CA: cloud().ca,
    ZELK_TEST_DIALOG_ANSWERS: answers,
    // The cloud stand-in stands for the production cloud a reset is confirmed against.
    ZELK_TEST_PRODUCTION_CLOUD_ORIGIN: `${cloud().origin}/`,
  };
}

async function click(rig, id) {
  await rig.session.execute((i) => document.getElementById(i).click(), id);
}

// Waits for the screen's outcome after a click and gives its text.
async function outcome(rig) {
  return rig.session.waitFor(
    () => {
      const m = document.getElementById("sync-keys-message");
      const b = document.getElementById("sync-keys-setup");
      return m && m.dataset.outcome && !b.disabled ? { outcome: m.dataset.outcome, text: m.firstChild.textContent } : null;
    },
    { timeoutMs: 60000 },
  );
}

// What the card offers, as a person meets it: sync not set up offers the set-up alone; set up and
// unlocked, the lock, a rotation and a recovery; locked, how to unlock and what each way costs.
// Plain mistakes in choosing a recovery file are said in the catalogue's words, and a recovery
// whose current file has today's proposed name gets a new name proposed for the replacement.
test("the sync card says which state sync is in and offers what applies, with plain words for file mistakes", async () => {
  const dir = scratchDir("sync-card");
  const registry = scratchDir("sync-card-registry");
  fs.chmodSync(registry, 0o700);
  const home = path.join(dir, "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ live_session: true }), { mode: 0o600 });
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(password));
  const answers = path.join(dir, "dialog-answers.txt");
  const answer = (...lines) => fs.writeFileSync(answers, lines.map((l) => `${l}\n`).join(""));
  const rig = await Rig.start(xvfb(), {
    name: "sync-card-window",
    env: windowEnv({ keyringDir: dir, home, port: await freePort(), registry, answers }),
  });
  rig.home = home;
  // The controls on show, and the card's phase.
  const card = () => rig.session.execute(() => ({
    phase: document.getElementById("sync-keys-vault").dataset.phase,
    shown: [...document.querySelectorAll(".sync-keys button")].filter((b) => b.getClientRects().length > 0).map((b) => b.id),
  }));
  const phase = (p) => rig.session.waitFor((want) => {
    const v = document.getElementById("sync-keys-vault");
    return v?.dataset.phase === want && !document.getElementById("sync-keys-reset-check").disabled;
  }, { args: [p], timeoutMs: 60000 }).catch(async () => assert.fail(`the card is not ${p}: ${JSON.stringify(await card())}`));
  try {
    await rig.waitForVersion();
    await rig.session.execute(() => document.querySelector('#nav button[data-screen="sync"]').click());
    await waitUntil(() => daemonSession(home).sync_unlocked === true, { what: "the vault to reach the daemon", timeoutMs: 120000 });

    // Not set up: the set-up is offered, not the lock, a rotation or a recovery.
    await phase("not_set_up");
    assert.deepEqual(await card(), { phase: "not_set_up", shown: ["sync-keys-setup", "sync-keys-reset-check"] });

    // Plain mistakes, each said with what to do; nothing reaches the daemon.
    const unwritable = process.getuid() === 0 ? "/proc" : path.join(dir, "read-only");
    if (process.getuid() !== 0) fs.mkdirSync(unwritable, { mode: 0o500 });
    for (const [where, words] of [
      [path.join(unwritable, "recovery.txt"),
        "Zelk could not create the recovery file in that folder. Choose a folder you can write to, such as your Documents folder."],
      ["/tmp/zelk-recovery.txt",
        "The folder you chose belongs to another user, or others may write to it, so a recovery file would not be private there. Choose a folder of your own, such as your Documents folder."],
    ]) {
      answer(where);
      await click(rig, "sync-keys-setup");
      const result = await outcome(rig);
      assert.deepEqual(result, { outcome: "refused", text: words }, where);
    }
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/setup"), []);

    // Set up in the proposed place: today's name in the home folder.
    const today = new Date();
    const dated = `zelk-recovery-${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, "0")}-${String(today.getDate()).padStart(2, "0")}`;
    const first = path.join(rig.env.HOME, `${dated}.txt`);
    answer("proposed");
    await click(rig, "sync-keys-setup");
    let result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    const code = fs.readFileSync(first, "utf8").trim();
    await phase("unlocked");
    assert.deepEqual(await card(), {
      phase: "unlocked", shown: ["sync-keys-lock", "sync-keys-rotation", "sync-keys-recover", "sync-keys-reset-check"],
    });

    // Locked: the card says how to unlock and what each way costs, and offers both ways.
    await click(rig, "sync-keys-lock");
    assert.equal((await outcome(rig)).outcome, "done");
    await phase("locked");
    assert.deepEqual(await card(), { phase: "locked", shown: ["sync-keys-unlock", "sync-keys-recover", "sync-keys-reset-check"] });
    assert.deepEqual(await rig.session.execute(() => [...document.querySelectorAll("#sync-keys-unlock-ways li")].map((li) => li.textContent)), [
      "Unlock sync: Zelk gives this computer's sync key to the background service again. Nothing else changes, and your recovery file keeps working.",
      "Recover with a replacement file: choose your current recovery file and save a new one. The old file stops working, so choose this only if you fear it is no longer safe.",
    ]);
    assert.equal(daemonSession(home).sync_unlocked, false);

    // Unlocking needs no file and changes nothing else: the daemon holds the vault again.
    await click(rig, "sync-keys-unlock");
    result = await outcome(rig);
    assert.deepEqual(result, { outcome: "done", text: "Sync is unlocked on this computer." });
    await phase("unlocked");
    assert.equal(daemonSession(home).sync_unlocked, true);
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/recover"), []);
    assert.equal(fs.readFileSync(first, "utf8").trim(), code);

    // A current recovery file that others can read is refused in words that say why.
    const open = path.join(dir, "recovery");
    fs.mkdirSync(open, { mode: 0o700 });
    const readable = path.join(open, "readable.txt");
    fs.writeFileSync(readable, `${code}\n`, { mode: 0o644 });
    fs.chmodSync(readable, 0o644);
    answer(readable);
    await click(rig, "sync-keys-recover");
    assert.deepEqual(await outcome(rig), {
      outcome: "refused",
      text: "The recovery file you chose can be read by others or belongs to another user. Choose your own private recovery file, one that only you can read.",
    });

    // Locked again, recovered: the current file is today's, so the replacement is proposed under a
    // new name, not refused as the same file.
    await click(rig, "sync-keys-lock");
    assert.equal((await outcome(rig)).outcome, "done");
    await phase("locked");
    answer(first, "proposed");
    await click(rig, "sync-keys-recover");
    result = await outcome(rig);
    assert.equal(result.outcome, "done", result.text);
    const second = path.join(rig.env.HOME, `${dated}-2.txt`);
    const replacement = fs.readFileSync(second, "utf8").trim();
    assert.deepEqual(daemonBodies(home, "/v1/sync/keys/recover"), [{ recovery_code: code, replacement_recovery_code: replacement }]);
    await phase("unlocked");
  } catch (error) {
    console.log(rig.output);
    console.log(rig.log());
    throw error;
  } finally {
    await rig.endProgram().catch(() => {});
    await rig.stop();
  }
});

test("set up sync with a recovery file, lock it, recover with a replacement and rotate, all from the window", async () => {
  const dir = scratchDir("sync-keys");
  const registry = scratchDir("sync-keys-registry");
  fs.chmodSync(registry, 0o700);
  const home = path.join(dir, "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ live_session: true }), { mode: 0o600 });
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(password));
  const files = path.join(dir, "recovery");
  fs.mkdirSync(files, { mode: 0o700 });
  const answers = path.join(dir, "dialog-answers.txt");
  const answer = (...lines) => fs.writeFileSync(answers, lines.map((l) => `${l}\n`).join(""));
  const port = await freePort();
  const rig = await Rig.start(xvfb(), {
    name: "sync-keys-window",
    env: windowEnv({ keyringDir: dir, home, port, registry, answers }),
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
// again, which it may already hold.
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
  fs.writeFileSync(answers, `${made}\n${made}\n`);
  const port = await freePort();
  // Committed before the program starts, so the reset its page finds by itself is this one.
  const intent = await cloud().control("POST", "/__standin/sync_reset", { workspace_id: password.workspace.id });
  const start = (name) =>
    Rig.start(xvfb(), {
      name,
      env: windowEnv({ keyringDir: scratchDir(`${name}-keyring`), home, port, registry, answers }),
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
  rig = await start("sync-reset-kill-again");
  rig.home = home;
  try {
    await resetFromWindow(rig);
    const result = await outcome(rig);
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
