// The sync card as a person meets it, in the real window: a password session handed to the zelkd
// stand-in (live session mode), the device vault in a real gnome-keyring in the window's own
// session bus, and the file dialogs answered from a file of answers.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, freePort, installForFile, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";
import { click, daemonBodies, daemonSession, outcome, signedInHome, windowEnv } from "./lib/sync.mjs";

const xvfb = xvfbForFile();
const install = installForFile("sync-card-install");
const cloud = cloudForFile("sync-card-cloud");

// What the card offers, as a person meets it: sync not set up offers the set-up alone; set up and
// unlocked, the lock, a rotation and a recovery; locked, how to unlock and what each way costs.
// Plain mistakes in choosing a recovery file are said in the catalogue's words, and a recovery
// whose current file has today's proposed name gets a new name proposed for the replacement.
test("the sync card says which state sync is in and offers what applies, with plain words for file mistakes", async () => {
  const { dir, registry, home } = signedInHome("sync-card");
  const answers = path.join(dir, "dialog-answers.txt");
  const answer = (...lines) => fs.writeFileSync(answers, lines.map((l) => `${l}\n`).join(""));
  const rig = await Rig.start(xvfb(), {
    name: "sync-card-window",
    env: windowEnv(install(), cloud(), { keyringDir: dir, home, port: await freePort(), registry, answers }),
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

    // A background service that cannot tell the keys' state leaves the card unsure, never stuck:
    // it offers to read the state again and every way the vault allows meanwhile.
    const control = path.join(home, "zelkd-standin-control.json");
    fs.writeFileSync(`${control}.new`, JSON.stringify({ live_session: true, sync_keys_read_status: 404 }));
    fs.renameSync(`${control}.new`, control);
    await click(rig, "sync-keys-lock");
    assert.equal((await outcome(rig)).outcome, "done");
    await phase("unknown");
    assert.deepEqual(await card(), {
      phase: "unknown", shown: ["sync-keys-setup", "sync-keys-unlock", "sync-keys-recover", "sync-keys-read", "sync-keys-reset-check"],
    });
    await click(rig, "sync-keys-unlock");
    assert.equal((await outcome(rig)).outcome, "done");
    await phase("unknown");
    assert.deepEqual(await card(), {
      phase: "unknown",
      shown: ["sync-keys-setup", "sync-keys-lock", "sync-keys-rotation", "sync-keys-recover", "sync-keys-read", "sync-keys-reset-check"],
    });
  } catch (error) {
    console.log(rig.output);
    console.log(rig.log());
    throw error;
  } finally {
    await rig.endProgram().catch(() => {});
    await rig.stop();
  }
});
