// The "This device" card of the real window: the identity in use and the state of the saved
// device id, read while the hardware reading waits on an lsblk that hangs (the page's other
// commands answer meanwhile), and a damaged saved id repaired from the card, with the outcome in
// words.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Rig, scratchDir, startXvfb, waitUntil } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fakes = path.resolve(here, "..", "fakes");
// A cloud that refuses at once: the sign-in a repair starts ends quickly.
const offline = { ZELK_TEST_CLOUD_ORIGIN: "https://127.0.0.1:9" };

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

async function withProgram(name, env, body) {
  const rig = await Rig.start(xvfb, { name, env: { ...offline, ...env } });
  try {
    await rig.waitForVersion();
    await body(rig);
  } catch (error) {
    console.log(rig.output);
    console.log(rig.log());
    throw error;
  } finally {
    await rig.stop();
  }
}

const text = (rig, id) => rig.session.execute((i) => document.getElementById(i)?.textContent ?? null, id);

test("the card answers while lsblk hangs, and the window's other commands answer meanwhile", async () => {
  const lsblkLog = path.join(scratchDir("device-lsblk"), "lsblk.log");
  const env = { ZELK_TEST_LSBLK: path.join(fakes, "lsblk"), ZELK_FAKE_LSBLK_MODE: "hang", ZELK_FAKE_LSBLK_LOG: lsblkLog };
  await withProgram("device-hang", env, async (rig) => {
    await waitUntil(() => fs.existsSync(lsblkLog), { what: "the stand-in lsblk to start", timeoutMs: 60000 });
    // The reading holds on for seconds; the command channel does not.
    const status = await rig.invoke("daemon_status");
    assert.ok(status.value, JSON.stringify(status));
    const pins = await rig.invoke("device_pin_status");
    assert.equal(pins.value?.state, "ok", JSON.stringify(pins));
    assert.equal(await text(rig, "device-id"), "Reading…");

    const id = await rig.session.waitFor(() => {
      const el = document.getElementById("device-id");
      return el && /^[A-Z2-7]{26}$/.test(el.textContent) ? el.textContent : null;
    }, { timeoutMs: 90000 });
    assert.equal(await text(rig, "device-platform"), "linux");
    assert.equal(await text(rig, "device-pin-state"), "Intact");
    assert.equal(await rig.session.execute(() => document.getElementById("device-repair").hidden), true);
    const info = await rig.invoke("device_info");
    assert.equal(info.value?.device_id, id);
  });
});

test("a damaged saved device id is repaired from the card", async () => {
  await withProgram("device-repair", {}, async (rig) => {
    const id = await rig.session.waitFor(() => {
      const el = document.getElementById("device-id");
      return el && /^[A-Z2-7]{26}$/.test(el.textContent) ? el.textContent : null;
    }, { timeoutMs: 60000 });
    // The saved id cut short in the middle of its record, as a crash during a write leaves it.
    const file = path.join(rig.home, "device", "identity.bin");
    const stored = fs.readFileSync(file);
    const payload = stored.subarray(9).toString("utf8");
    const cut = payload.indexOf(id) + id.length + 2;
    fs.writeFileSync(file, Buffer.concat([stored.subarray(0, 9), Buffer.from(payload.slice(0, cut))]), { mode: 0o600 });

    await rig.session.refresh();
    await rig.session.waitFor(() => document.getElementById("device-pin-state")?.dataset.state === "damaged");
    assert.equal(await text(rig, "device-pin-state"), "Damaged: it can be repaired");
    await rig.session.execute(() => document.getElementById("device-repair").click());
    const outcome = await rig.session.waitFor(() => document.getElementById("device-message")?.dataset.outcome ?? null, {
      timeoutMs: 60000,
    });
    assert.equal(outcome, "signed_out", await text(rig, "device-message"));
    assert.equal(await text(rig, "device-message"), "The device id was repaired. You were signed out: sign in again to go on.");
    await rig.session.waitFor(() => document.getElementById("device-pin-state")?.dataset.state === "ok");
    assert.equal(await text(rig, "device-pin-state"), "Intact (repaired since the last sign-in)");
    assert.equal(await text(rig, "device-id"), id);
    assert.match(rig.log(), new RegExp(`device pin repair: saved device id ${id} \\(from salvaged\\)`));
  });
});
