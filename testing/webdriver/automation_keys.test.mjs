// Automation keys from the real window against the daemon stand-in, signed in with a password
// session the stand-in adopted: the automation screen reads the keys by itself once the daemon
// runs with the session (after a start, a restart and a workspace switch), creates a key that the
// daemon provisions, copies it once to the real clipboard (read back by xclip as another X client,
// with the password-manager hint), never puts the key text in the page, renames it, revokes it
// only after the program's own dialog was answered with its "Revoke" button (typed on the X
// server's keyboard; Enter alone keeps the key), lists the local creation, and reveals and
// replaces the daemon's token, hiding it again when the page is left. Each workspace, chosen by
// its name, shows its own keys. Neither the key text nor the token reaches the program's log.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession, homes, killDaemons, passwordSession, putStoreFile } from "./lib/accounts.mjs";
import { Rig, freePort, installForFile, pressOnKeyboard, waitUntil, windowTitled, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";
import { automationLoaded, createAndCopyKey, listedKeys, listedWorkspaces, pageStatus, show, switchWorkspace, typeInto } from "./lib/screens.mjs";

const xvfb = xvfbForFile();
const install = installForFile("automation-install");
const cloud = cloudForFile("automation-cloud");

function xclip(target) {
  return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", target], {
    env: { ...process.env, DISPLAY: xvfb().display },
    timeout: 10000,
  }).toString("utf8");
}

function provisioned(home) {
  const file = path.join(home, "zelkd-standin-requests.jsonl");
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.path === "/v1/automation/api-keys/provision")
    .map((r) => JSON.parse(r.body).create);
}

const tokenFile = (home) => fs.readFileSync(path.join(home, "zelkd.token"), "utf8").trim();

// The requests of `method` to the key `id` that reached the daemon stand-in.
function keyRequests(home, method, id) {
  const file = path.join(home, "zelkd-standin-requests.jsonl");
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.method === method && r.path === `/v1/automation/api-keys/${id}`);
}

// A signed-in program over a data folder of its own, whose daemon stand-in follows the session it
// adopted; `body` runs with it, and the program and its daemon are ended after.
async function withProgram(name, body) {
  const { registry, home } = homes(name, { live_session: true, automation_context: "live" });
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(passwordSession));
  const rig = await Rig.start(xvfb(), {
    name,
    env: {
      ZELK_BIN: path.join(install(), "Zelk"),
      ZELK_HOME: home,
      ZELKD_PORT: String(await freePort()),
      XDG_DATA_HOME: registry,
      ZELK_TEST_CLOUD_ORIGIN: cloud().origin,
      ZELK_TEST_CLOUD_CA: cloud().ca,
    },
  });
  // The program's log is in the data folder it was given.
  rig.home = home;
  try {
    await rig.waitForVersion();
    await body(rig, home);
  } catch (error) {
    console.log(rig.output);
    console.log(await pageStatus(rig));
    console.log(rig.log().split("\n").slice(-40).join("\n"));
    throw error;
  } finally {
    try {
      await rig.endProgram();
    } catch {}
    await rig.stop();
    killDaemons(home);
  }
}

// Answers the program's own dialog titled `title` on the X server's keyboard, as a person would.
async function answerDialog(title, keys) {
  const dialog = await waitUntil(() => windowTitled(xvfb().display, title), { what: `the dialog "${title}"`, timeoutMs: 30000 });
  for (const key of keys) pressOnKeyboard(xvfb().display, dialog.x, dialog.y, [key]);
  await waitUntil(() => !windowTitled(xvfb().display, title), { what: `the dialog "${title}" to close`, timeoutMs: 30000 });
}

test("keys are created, provisioned, copied once through the clipboard and managed from the window", async () => {
  await withProgram("automation", async (rig, home) => {
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to adopt the session", timeoutMs: 120000 });
    await show(rig, "automation");
    await automationLoaded(rig);

    // Create a key: name, two scopes, a day.
    await typeInto(rig, "#automation-create-name", "nightly build");
    await rig.session.execute(() => {
      for (const box of document.querySelectorAll("#automation-create-scopes input")) {
        box.checked = ["status:read", "profiles:run"].includes(box.value);
        box.dispatchEvent(new Event("change"));
      }
      document.getElementById("automation-create-lifetime").value = "86400";
      document.getElementById("automation-create").click();
    });
    await rig.session.waitFor(() => !!document.getElementById("automation-copy"), { timeoutMs: 60000 });
    const [create] = provisioned(home);
    assert.ok(create, "the daemon was asked to provision the key");
    assert.deepEqual([create.name, create.scopes, create.lifetime_seconds], ["nightly build", ["status:read", "profiles:run"], 86400]);
    const key = create.credential;
    assert.match(key, /^zelk_sk_v1_[0-9a-f-]{36}_[A-Za-z0-9_-]{43}$/);
    const pageText = () => rig.session.execute(() => document.documentElement.outerHTML);
    assert.ok(!(await pageText()).toLowerCase().includes("zelk_sk_"), "the key text never enters the page");

    // Copy it once: the real clipboard holds it, marked as a secret.
    await rig.session.execute(() => document.getElementById("automation-copy").click());
    await rig.session.waitFor(() => document.getElementById("automation-message").textContent.includes("clipboard"), { timeoutMs: 30000 });
    assert.equal(xclip("UTF8_STRING"), key);
    assert.equal(xclip("text/plain"), key);
    assert.equal(xclip("x-kde-passwordManagerHint"), "secret");
    assert.ok(xclip("TARGETS").includes("x-kde-passwordManagerHint"));
    const again = await rig.invoke("api_key_copy_once", { id: create.id });
    assert.deepEqual(again, { value: { copied: false } });

    // The key in the workspace's list and in the local list; rename it.
    const row = `#automation-keys li[data-key-id="${create.id}"]`;
    const local = `#automation-local li[data-key-id="${create.id}"]`;
    await rig.session.waitFor((r) => !!document.querySelector(r), { args: [row] });
    assert.equal(await rig.session.execute((l) => document.querySelector(l)?.dataset.phase, local), "ready");
    await typeInto(rig, `${row} input`, "renamed build");
    await rig.session.execute((r) => [...document.querySelectorAll(`${r} button`)].find((b) => b.textContent === "Rename").click(), row);
    await rig.session.waitFor((r) => document.querySelector(`${r} .automation-key`).textContent.startsWith("renamed build"), { args: [row] });

    // Revoking asks in the program's own dialog. Enter answers its default, Cancel: the key stays.
    const revoke = () => rig.session.execute((r) => [...document.querySelectorAll(`${r} button`)].find((b) => b.textContent === "Revoke").click(), row);
    await revoke();
    await answerDialog("Revoke automation key", ["Return"]);
    await rig.session.waitFor((r) => !document.querySelector(`${r} button:nth-of-type(3)`).hasAttribute("aria-busy"), { args: [row] });
    assert.equal(keyRequests(home, "DELETE", create.id).length, 0, "Enter revokes nothing");
    assert.equal(await rig.session.execute((r) => document.querySelector(r).dataset.status, row), "active");
    // The action's own button, reached from Cancel, revokes it; the creation is no longer offered
    // for copying nor shown as ready.
    await revoke();
    await answerDialog("Revoke automation key", ["Tab", "Return"]);
    await rig.session.waitFor((r) => document.querySelector(`${r} .automation-key`).textContent.includes("revoked"), { args: [row] });
    assert.equal(keyRequests(home, "DELETE", create.id).length, 1);
    const after = await rig.session.waitFor((l) => {
      const entry = document.querySelector(l);
      return entry?.dataset.status === "revoked" ? { local: entry.textContent, created: document.getElementById("automation-created").textContent,
        copy: !!document.getElementById("automation-copy") } : null;
    }, { args: [local] });
    assert.deepEqual(after, { local: "nightly build — revoked", created: "", copy: false });

    // The daemon's token: shown only when asked, replaced, hidden when the page is left.
    const first = tokenFile(home);
    await rig.session.execute(() => document.getElementById("automation-token-reveal").click());
    assert.equal(await rig.session.waitFor(() => document.getElementById("automation-token").textContent || null), first);
    await rig.session.execute(() => document.getElementById("automation-token-rotate").click());
    await rig.session.waitFor(() => document.getElementById("automation-message").textContent.includes("new token"), { timeoutMs: 30000 });
    assert.notEqual(tokenFile(home), first);
    assert.equal(await rig.session.execute(() => document.getElementById("automation-token").textContent), "");
    await rig.session.execute(() => document.getElementById("automation-token-reveal").click());
    assert.equal(await rig.session.waitFor(() => document.getElementById("automation-token").textContent || null), tokenFile(home));
    await rig.session.execute(() => window.dispatchEvent(new Event("pagehide")));
    assert.equal(await rig.session.execute(() => document.getElementById("automation-token").textContent), "");

    const log = rig.log();
    assert.ok(!log.includes(key) && !log.includes(first) && !log.includes(tokenFile(home)), "no secret in the log");
  });
});

test("the screen reads the keys by itself once the service runs, after a start and after a restart", async () => {
  await withProgram("automation-restart", async (rig, home) => {
    // At the start the account is known before the service runs; the keys come without a Refresh.
    const first = await listedKeys(rig, "Personal");
    assert.deepEqual(first, { keys: [], local: [], message: "" });
    assert.equal(await rig.session.execute(() => document.getElementById("status-daemon").dataset.state), "running");
    const created = await createAndCopyKey(rig, home, "restart");

    await rig.restart();
    await rig.waitForVersion();
    // The screen left is the one shown again, and it lists the key as soon as the service runs.
    assert.equal(await rig.session.execute(() => document.getElementById("screen-area").dataset.screen), "automation");
    const again = await listedKeys(rig, "Personal");
    assert.deepEqual(again, { keys: [created.id], local: [created.id], message: "" });
    assert.equal(await rig.session.execute(() => document.getElementById("status-daemon").dataset.state), "running");
  });
});

test("each workspace is chosen by its name and shows its own keys", async () => {
  await withProgram("automation-workspaces", async (rig, home) => {
    const PERSONAL = passwordSession.workspace.id;
    const TEAM = "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to adopt the session", timeoutMs: 120000 });
    assert.deepEqual(await listedWorkspaces(rig), [
      { id: PERSONAL, name: "Personal", current: true, small: PERSONAL },
      { id: TEAM, name: "Team", current: false, small: TEAM },
    ]);
    assert.deepEqual(await listedKeys(rig, "Personal"), { keys: [], local: [], message: "" });
    const personal = await createAndCopyKey(rig, home, "personal key");

    // In the team workspace: its own, empty list, and the personal workspace still offered by name.
    assert.equal(await switchWorkspace(rig, "Team"), "Now working in Team.");
    assert.equal(daemonSession(home).workspace_id, TEAM);
    assert.deepEqual((await listedWorkspaces(rig)).map((w) => [w.name, w.current, w.small]), [["Personal", false, PERSONAL], ["Team", true, TEAM]]);
    assert.deepEqual(await listedKeys(rig, "Team"), { keys: [], local: [], message: "" });
    const team = await createAndCopyKey(rig, home, "team key");
    const listed = await listedKeys(rig, "Team");
    assert.deepEqual([listed.keys, listed.local], [[team.id], [team.id]]);

    // Back in the personal workspace: only its own key.
    assert.equal(await switchWorkspace(rig, "Personal"), "Now working in Personal.");
    assert.deepEqual(await listedKeys(rig, "Personal"), { keys: [personal.id], local: [personal.id], message: "" });
  });
});
