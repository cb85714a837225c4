// Automation keys from the real window against the daemon stand-in, signed in with a password
// session the stand-in adopted: the automation screen creates a key that the daemon provisions,
// copies it once to the real clipboard (read back by xclip as another X client, with the
// password-manager hint), never puts the key text in the page, renames and revokes it, lists the
// local creation, and reveals and replaces the daemon's token, hiding it again when the page is
// left. Neither the key text nor the token reaches the program's log.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { daemonSession, homes, killDaemons, passwordSession, putStoreFile } from "./lib/accounts.mjs";
import { Rig, freePort, installForFile, waitUntil, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";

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

test("keys are created, provisioned, copied once through the clipboard and managed from the window", async () => {
  const { registry, home } = homes("automation", { live_session: true, automation_context: "live" });
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(passwordSession));
  const rig = await Rig.start(xvfb(), {
    name: "automation",
    env: {
      ZELK_BIN: path.join(install(), "Zelk"),
      ZELK_HOME: home,
      ZELKD_PORT: String(await freePort()),
      XDG_DATA_HOME: registry,
      ZELK_TEST_CLOUD_ORIGIN: cloud().origin,
      ZELK_TEST_CLOUD_CA: cloud().ca,
    },
  });
  try {
    await rig.waitForVersion();
    await waitUntil(() => daemonSession(home).signed_in === true, { what: "the daemon to adopt the session", timeoutMs: 120000 });

    // The screen loads once the account and the daemon agree on who is signed in.
    await waitUntil(async () => {
      return rig.session.execute(() => {
        const card = document.querySelector(".automation");
        if (card?.dataset.loaded === "true") return true;
        if (card?.dataset.loaded !== "false") document.getElementById("automation-refresh")?.click();
        else if (document.getElementById("automation-message").textContent) document.getElementById("automation-refresh").click();
        return false;
      });
    }, { what: "the automation screen to load", timeoutMs: 60000, intervalMs: 500 });

    // Create a key: name, two scopes, a day.
    await rig.session.execute(() => {
      document.getElementById("automation-create-name").value = "nightly build";
      for (const box of document.querySelectorAll("#automation-create-scopes input")) box.checked = ["status:read", "profiles:run"].includes(box.value);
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

    // The key in the workspace's list and in the local list; rename and revoke it.
    await rig.session.waitFor((id) => !!document.querySelector(`#automation-keys li[data-key-id="${id}"]`), { args: [create.id] });
    assert.equal(await rig.session.execute((id) => document.querySelector(`#automation-local li[data-key-id="${id}"]`)?.dataset.phase, create.id), "ready");
    await rig.session.execute((id) => {
      const row = document.querySelector(`#automation-keys li[data-key-id="${id}"]`);
      row.querySelector("input").value = "renamed build";
      [...row.querySelectorAll("button")].find((b) => b.textContent === "Rename").click();
    }, create.id);
    await rig.session.waitFor((id) => document.querySelector(`#automation-keys li[data-key-id="${id}"] .automation-key`).textContent.startsWith("renamed build"), { args: [create.id] });
    await rig.session.execute((id) => {
      window.confirm = () => true;
      const row = document.querySelector(`#automation-keys li[data-key-id="${id}"]`);
      [...row.querySelectorAll("button")].find((b) => b.textContent === "Revoke").click();
    }, create.id);
    await rig.session.waitFor((id) => document.querySelector(`#automation-keys li[data-key-id="${id}"] .automation-key`).textContent.includes("revoked"), { args: [create.id] });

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
  } catch (error) {
    console.log(rig.output);
    throw error;
  } finally {
    try {
      process.kill(rig.pid(), "SIGTERM");
      await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    } catch {}
    await rig.stop();
    killDaemons(home);
  }
});
