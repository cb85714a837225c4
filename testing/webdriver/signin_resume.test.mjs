// Sign-in work an earlier run left behind is finished by the next start, in the real window
// against the cloud and daemon stand-ins: a browser sign-in the program died in the middle of
// (its code approved in the browser meanwhile) resumes from "signin.bin" and hands the session to
// the daemon; a hand-over the daemon kept refusing when the program died is owed, and carried out
// at the next start.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession } from "./lib/accounts.mjs";
import { cloudForFile, startSigninProgram } from "./lib/cloud.mjs";
import { waitUntil, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const cloud = cloudForFile("resume-cloud");

// The program dies at once, as in a crash or a power cut: nothing of its exit path runs.
async function crash(rig) {
  process.kill(rig.pid(), "SIGKILL");
  await waitUntil(() => rig.exitStatus() !== null, { what: "the program to die" });
  await rig.stop({ keepFolders: true });
}

function setDaemonSwitches(home, switches) {
  const file = path.join(home, "zelkd-standin-control.json");
  const current = JSON.parse(fs.readFileSync(file, "utf8"));
  fs.writeFileSync(`${file}.new`, JSON.stringify({ ...current, ...switches }), { mode: 0o600 });
  fs.renameSync(`${file}.new`, file);
}

// Runs `body(rig, folders, restart)`: `rig` is a first run of the program over new folders, and
// `restart(name)` starts the next run over the same folders (the caller ends the one before).
async function acrossRuns(name, body) {
  let rig = await startSigninProgram(xvfb(), cloud(), name);
  const folders = rig.folders;
  const restart = async (next) => (rig = await startSigninProgram(xvfb(), cloud(), next, {}, { folders, signedOut: false }));
  try {
    await body(rig, folders, restart);
  } catch (error) {
    console.log(rig.output, rig.log());
    throw error;
  } finally {
    await rig.stop({ keepFolders: false });
  }
}

const signedIn = (rig) =>
  rig.session.waitFor(() => {
    const status = document.querySelector(".signin")?.dataset.status;
    return status === "signed_in" || status === "failed" ? status : null;
  }, { timeoutMs: 120000 });

test("a browser sign-in interrupted while it waited for the browser resumes at the next start", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: true });
  await acrossRuns("resume-attempt", async (rig, folders, restart) => {
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    const code = await rig.session.waitFor(() => document.getElementById("signin-code")?.textContent || null, {
      timeoutMs: 60000,
    });
    assert.ok(fs.existsSync(path.join(folders.home, "device", "signin.bin")));
    await crash(rig);
    // The person approves the code in the browser while the program is not running.
    await cloud().control("POST", "/__standin/approve", { user_code: code });

    rig = await restart("resume-attempt-2");
    assert.equal(await signedIn(rig), "signed_in");
    const email = await rig.session.waitFor(() => document.getElementById("signin-account")?.dataset.email || null);
    assert.equal(email, "user@example.com");
    // Resumed, not begun again: one transaction, redeemed once, and the stored attempt is gone.
    const transactions = Object.values(await cloud().control("GET", "/__standin/transactions"));
    assert.deepEqual(transactions.map((t) => t.state), ["approved"]);
    const requests = await cloud().control("GET", "/__standin/requests");
    assert.equal(requests.filter((r) => r.path === "/v1/auth/native/transactions").length, 1);
    assert.equal(requests.filter((r) => r.path === "/v1/auth/native/redeem").length, 1);
    assert.match(rig.log(), /step=handover attempt=1\/10 result=ok/);
    await waitUntil(() => !fs.existsSync(path.join(folders.home, "device", "signin.bin")), { what: "signin.bin to go" });
    assert.equal(daemonSession(folders.home).signed_in, true);
  });
});

test("a hand-over the daemon refused when the program died is owed and carried out at the next start", async () => {
  await cloud().control("POST", "/__standin/reset");
  await cloud().control("POST", "/__standin/switches", { await_approval: false });
  // The cloud approves at once, as if the person had been quick in the browser.
  await acrossRuns("resume-handover", async (rig, folders, restart) => {
    // The daemon is busy: every admitted hand-over is answered 503, which the program retries.
    setDaemonSwitches(folders.home, { session_reply: { status: 503, body: { error: "daemon.busy", message: "busy" } } });
    await rig.session.execute(() => document.getElementById("signin-begin").click());
    await waitUntil(() => /step=handover attempt=1\/10 result=\S+ next_in_ms=[1-9]/.test(rig.log()), {
      what: "a refused hand-over waiting to be tried again",
      timeoutMs: 120000,
    });
    assert.equal(daemonSession(folders.home).signed_in ?? false, false);
    await crash(rig);

    setDaemonSwitches(folders.home, { session_reply: null });
    rig = await restart("resume-handover-2");
    await waitUntil(() => daemonSession(folders.home).signed_in === true, {
      what: "the daemon to receive the owed session",
      timeoutMs: 120000,
    });
    await waitUntil(() => /step=handover attempt=1\/10 result=ok/.test(rig.log()), { what: "the hand-over to be logged" });
    assert.equal(await signedIn(rig), "signed_in");
    // The session came from the first run's sign-in: no second transaction was made.
    const requests = await cloud().control("GET", "/__standin/requests");
    assert.equal(requests.filter((r) => r.path === "/v1/auth/native/transactions").length, 1);
  });
});
