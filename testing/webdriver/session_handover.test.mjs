// The running program keeps the daemon's session in step with its own: a password session is
// handed to the supervised zelkd stand-in (live session mode) with this device's keys, the
// sign-out the page asks for (`cloud_logout`) ends it there and at the cloud stand-in, a
// command-line logout of the daemon signs the app out and stays in force across a restart, and an
// unreadable session file at start is left by a sign-out after which the account is signed out.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession, homes as sharedHomes, passwordSession } from "./lib/accounts.mjs";
import { Rig, freePort, installForFile, killDaemons, putStoreFile, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";
import { switchWorkspace } from "./lib/screens.mjs";

const xvfb = xvfbForFile();
const install = installForFile("handover-install");
const cloud = cloudForFile("handover-cloud");

async function cloudRequests(wanted) {
  return (await cloud().control("GET", "/__standin/requests")).filter((r) => r.path === wanted);
}


// One run of the program over `home` (the data folder, daemon session included) with the cloud
// stand-in as its cloud.
async function startProgram(name, home, registry, port, extra = {}) {
  const rig = await Rig.start(xvfb(), {
    name,
    env: {
      ZELK_BIN: path.join(install(), "Zelk"),
      ZELK_HOME: home,
      ZELKD_PORT: String(port),
      XDG_DATA_HOME: registry,
      ZELK_TEST_CLOUD_ORIGIN: cloud().origin,
      ZELK_TEST_CLOUD_CA: cloud().ca,
      ...extra,
    },
  });
  rig.home = home;
  await rig.waitForVersion();
  return rig;
}

async function stopProgram(rig) {
  process.kill(rig.pid(), "SIGTERM");
  await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
  await rig.stop();
}

function homes(name) {
  return sharedHomes(name, { live_session: true });
}

const password = passwordSession;

test("the daemon follows the program's password session through hand-over, sign-out and a restart", async () => {
  const { registry, home } = homes("handover");
  const port = await freePort();
  const deviceStore = path.join(home, "device");
  putStoreFile(deviceStore, "session.bin", JSON.stringify(password));
  let rig = await startProgram("handover-2", home, registry, port);
  try {
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to adopt the session", timeoutMs: 120000 });
    const adopted = daemonSession(home);
    assert.equal(adopted.account_id, "0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e");
    assert.equal((await cloudRequests("/v1/auth/sessions")).length, 1);
    await waitUntil(() => /daemon adopted the cloud session \(daemon device id /.test(rig.log()), {
      what: "the adoption to be logged",
      timeoutMs: 60000,
    });

    const reply = await rig.session.executeAsync(async () => {
      try {
        return { ok: await window.__WEBSHELL__.invoke("cloud_logout", {}) };
      } catch (error) {
        return { error };
      }
    });
    assert.ok(reply.value.ok, JSON.stringify(reply.value));
    assert.equal(reply.value.ok.state, "signed_out");
    await waitUntil(() => daemonSession(home).signed_in === false, { what: "the daemon to be signed out", timeoutMs: 60000 });
    assert.equal(daemonSession(home).sync_unlocked, false);
    assert.equal((await cloudRequests("/v1/auth/logout")).length, 1);
  } finally {
    await stopProgram(rig).catch(() => {});
    killDaemons(home);
  }

  // The daemon signed in again by a new session, then out from its command line: the program
  // signs itself out at its next start and puts nothing back.
  putStoreFile(deviceStore, "session.bin", JSON.stringify(password));
  rig = await startProgram("handover-3", home, registry, port);
  try {
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the second adoption", timeoutMs: 120000 });
    await waitUntil(() => fs.existsSync(path.join(deviceStore, "daemon-logout-seq.bin")), { what: "the baseline", timeoutMs: 60000 });
  } finally {
    await stopProgram(rig).catch(() => {});
    killDaemons(home);
  }
  execFileSync(path.join(install(), "runtime", "0.3.21", "zelkd"), ["--cli-logout", "--home", home], { stdio: "pipe" });
  const seq = daemonSession(home).logout_seq;
  rig = await startProgram("handover-4", home, registry, port);
  try {
    await waitUntil(() => rig.log().includes("the service was signed out from the command line"), {
      what: "the command-line logout to be found",
      timeoutMs: 120000,
    });
    await waitUntil(() => !fs.existsSync(path.join(deviceStore, "session.bin")), { what: "the app sign-out", timeoutMs: 60000 });
    assert.equal(daemonSession(home).signed_in, false);
    assert.equal(daemonSession(home).logout_seq, seq);
  } finally {
    await stopProgram(rig).catch(() => {});
    killDaemons(home);
  }
});

test("an unreadable session file at start locks the account until the page signs out", async () => {
  const { registry, home } = homes("handover-unreadable");
  const port = await freePort();
  putStoreFile(path.join(home, "device"), "session.bin", "{not json");
  const rig = await startProgram("handover-unreadable", home, registry, port, { ZELK_TEST_KEEPER_HOLD: "1" });
  try {
    await rig.session.setTimeouts({ script: 120000 });
    // The page's account card hears the first status (held until the page listens) and offers
    // the sign-out; the sign-out is made from there.
    await rig.session.executeAsync(async () => {
      await window.__WEBSHELL__.invoke("plugin:event|emit", { event: "test:keeper-wake", payload: null });
    });
    const locked = await rig.session.waitFor(
      () => {
        const state = document.getElementById("account-state");
        const button = document.getElementById("account-sign-out");
        return state?.dataset.state === "locked" && button && !button.hidden ? state.textContent : null;
      },
      { timeoutMs: 120000 },
    );
    assert.match(locked, /sign out/i);
    await rig.session.execute(() => document.getElementById("account-sign-out").click());
    const after = await rig.session.waitFor(
      () => {
        const state = document.getElementById("account-state");
        return state?.dataset.state === "signed_out" ? { text: state.textContent, message: document.getElementById("account-message").textContent } : null;
      },
      { timeoutMs: 120000 },
    );
    assert.equal(after.message, "");
    assert.ok(fs.existsSync(path.join(home, "device", "session.bin.unreadable")));
    assert.ok(!fs.existsSync(path.join(home, "device", "session.bin")));
  } finally {
    await stopProgram(rig).catch(() => {});
    killDaemons(home);
  }
});

test("the page's workspace control moves the cloud session and the daemon, and a daemon refusal rolls both back", async () => {
  const { registry, home } = homes("handover-workspace");
  const port = await freePort();
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(password));
  const rig = await startProgram("handover-workspace", home, registry, port);
  const team = "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";
  try {
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to adopt the session", timeoutMs: 120000 });
    assert.equal(await switchWorkspace(rig, "Team"), "Now working in Team.");
    assert.equal(daemonSession(home).workspace_id, team);
    assert.equal((await cloudRequests("/v1/auth/session/workspace")).length, 1);

    // The daemon refuses the next switch: both sides go back to the team workspace.
    fs.writeFileSync(path.join(home, "zelkd-standin-control.json"),
      JSON.stringify({ live_session: true, workspace_replies: [{ status: 500, text: "down" }] }), { mode: 0o600 });
    assert.match(await switchWorkspace(rig, "Personal"), /restored to the previous workspace/);
    assert.equal(daemonSession(home).workspace_id, team);
    assert.equal((await cloudRequests("/v1/auth/session/workspace")).length, 3);
  } finally {
    await stopProgram(rig).catch(() => {});
    killDaemons(home);
  }
});
