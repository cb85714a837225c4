// The account status the real window hears at start: for each kind of device store a run can
// find (none, a session file that is unreadable, inconsistent or not a store file, a password
// session, a suspended one) the program publishes `account:changed` with the state the store
// gives. A page that starts listening is told the status as it stands at once; the keeper's first
// publication is held until then (ZELK_TEST_KEEPER_HOLD), so the page hears the very first one next.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Rig, startXvfb } from "./lib/harness.mjs";
import { newSession } from "./lib/webdriver.mjs";

let xvfb;

before(async () => {
  xvfb = await startXvfb();
});

after(async () => {
  await xvfb?.stop();
});

// A secret store file: the magic, the mode byte 0, the payload.
function putStoreFile(folder, name, payload) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  const file = path.join(folder, name);
  fs.writeFileSync(file, Buffer.concat([Buffer.from("ZELKSEC1"), Buffer.from([0]), Buffer.from(payload)]), { mode: 0o600 });
}

const password = { v: 1, email: "user@example.com", refresh: "password-refresh", signed_in_at: "2026-01-01T00:00:00Z" };

const fixtures = [
  { name: "empty", files: {}, state: "signed_out", kind: null, reason: null, email: null },
  { name: "unreadable", files: { "session.bin": "{not json" }, state: "locked", kind: null, reason: "auth.native.unavailable", email: null },
  {
    name: "inconsistent",
    files: { "session.bin": JSON.stringify({ ...password, v: 3 }) },
    state: "locked",
    kind: null,
    reason: "auth.native.unavailable",
    email: null,
  },
  { name: "foreign", raw: { "session.bin": "plain text" }, state: "locked", kind: null, reason: "auth.native.unavailable", email: null },
  { name: "password", files: { "session.bin": JSON.stringify(password) }, state: "active", kind: "password", reason: null, email: "user@example.com" },
  {
    name: "suspended",
    files: { "session.bin": JSON.stringify({ ...password, suspended_at: "2026-12-01T00:00:00Z" }) },
    state: "suspended",
    kind: "password",
    reason: null,
    email: "user@example.com",
  },
];

// Starts the program over a device store laid out from `files` and returns the statuses the page
// hears.
async function firstStatus(fixture) {
  // The keeper's first round refreshes a loaded session before it publishes; a cloud that
  // refuses the connection at once keeps that round short.
  const env = { ZELK_TEST_KEEPER_HOLD: "1", ZELK_TEST_CLOUD_ORIGIN: "https://127.0.0.1:9" };
  const rig = await Rig.start(xvfb, { name: `account-${fixture.name}`, env, session: false });
  try {
    const store = path.join(rig.home, "device");
    for (const [name, payload] of Object.entries(fixture.files ?? {})) putStoreFile(store, name, payload);
    for (const [name, content] of Object.entries(fixture.raw ?? {})) {
      fs.mkdirSync(store, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(store, name), content, { mode: 0o600 });
    }
    rig.session = await newSession(rig.base, rig.capabilities());
    await rig.session.setTimeouts({ script: 60000 });
    await rig.waitForVersion();
    const heard = await rig.session.executeAsync(async () => {
      const shell = window.__WEBSHELL__;
      const events = [];
      // The key order as the page sees it (the driver's copy of an object does not keep it).
      const handler = shell.transformCallback((e) => events.push({ ...e.payload, keys: Object.keys(e.payload) }));
      await shell.invoke("plugin:event|listen", { event: "account:changed", target: { kind: "Any" }, handler });
      // The status as it stands is told at once; then the first round, which checks the store.
      for (let i = 0; i < 600 && events.length < 1; i++) await new Promise((r) => setTimeout(r, 50));
      await shell.invoke("plugin:event|emit", { event: "test:keeper-wake", payload: null });
      for (let i = 0; i < 600 && events.at(-1)?.checked !== true; i++) await new Promise((r) => setTimeout(r, 50));
      // A second wake finds nothing changed: no second event.
      await shell.invoke("plugin:event|emit", { event: "test:keeper-wake", payload: null });
      await new Promise((r) => setTimeout(r, 500));
      return events;
    });
    assert.ok(heard.value, JSON.stringify(heard));
    return { events: heard.value, log: rig.log() };
  } finally {
    await rig.stop();
  }
}

for (const fixture of fixtures) {
  test(`a ${fixture.name} device store is announced as ${fixture.state}`, async () => {
    const { events, log } = await firstStatus(fixture);
    // The status when the page began to listen, then the first round's when that changed it (a
    // loaded session is checked by the round's refresh); never the same status twice.
    assert.ok(events.length === 1 || (events.length === 2 && events[0].checked === false), JSON.stringify(events));
    assert.equal(events[0].state, fixture.state);
    const status = events.at(-1);
    // The event carries the status as the program wrote it, keys in their declared order.
    assert.deepEqual(status.keys, [
      "state", "device_id", "sign_pub", "workspace", "email", "session_kind", "online", "last_refresh_at",
      "last_error", "removed", "device_removed", "checked", "reason", "sync_vault", "daemon", "handover_blocker",
      "cloud_url",
    ]);
    assert.equal(status.state, fixture.state);
    assert.equal(status.session_kind, fixture.kind);
    assert.equal(status.reason, fixture.reason);
    assert.equal(status.email, fixture.email);
    // A loaded session has been checked by the refresh that round made (here: the cloud refused).
    assert.equal(status.checked, true);
    // With a session loaded the keeper's first step tries the device vault; this window's private
    // session bus has no Secret Service, so the vault is unavailable rather than merely not loaded.
    const vaultReason = fixture.kind ? "sync.vault_unavailable" : "sync.vault_not_loaded";
    assert.deepEqual(status.sync_vault, { state: "locked", reason: vaultReason });
    assert.equal(status.daemon.session, "none");
    assert.match(status.cloud_url, /^https:\/\//);
    const warnings = {
      unreadable: /session file unreadable; Events principal is unknown/,
      inconsistent: /session file has unsupported version 3; ignoring it/,
      foreign: /cannot read the session file: not an Zelk secret store file; Events principal is unknown/,
    };
    if (warnings[fixture.name]) assert.match(log, warnings[fixture.name]);
    assert.match(log, /device store = .*\/device; cloud = https:\/\//);
  });
}
