// The settings commands from the real window's page: nothing is written until a change, a change
// is stored and read back, a refused patch changes nothing, and a damaged settings file is kept
// beside the new one instead of being lost.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Rig, scratchDir, startXvfb } from "./lib/harness.mjs";

const IDENTIFIER = "app.zelk.desktop";

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

async function withRig(name, options, body) {
  const rig = await Rig.start(xvfb, { name, ...options });
  try {
    await rig.waitForVersion();
    await body(rig);
  } finally {
    await rig.stop();
  }
}

test("settings are written only on a change and read back", async () => {
  await withRig("settings", {}, async (rig) => {
    const file = path.join(rig.env.XDG_CONFIG_HOME, IDENTIFIER, "settings.json");
    const defaults = await rig.invoke("settings_get", {});
    assert.deepEqual(defaults.value, {
      theme: "system",
      locale: "system",
      data_dir: null,
      check_updates: true,
      crash_reports: true,
      first_run_completed: false,
      onboarding_dismissed: false,
    });
    assert.equal(fs.existsSync(file), false, "no settings file before a change");

    const refused = await rig.invoke("settings_set", { patch: { theme: "neon" } });
    assert.match(refused.rejected, /unknown variant `neon`/);
    assert.equal(fs.existsSync(file), false, "a refused patch writes nothing");

    const changed = await rig.invoke("settings_set", { patch: { theme: "dark", onboarding_dismissed: true } });
    assert.equal(changed.value.theme, "dark");
    assert.equal(changed.value.onboarding_dismissed, true);
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.equal(stored.theme, "dark");
    assert.equal(stored.onboarding_dismissed, true);
    assert.deepEqual((await rig.invoke("settings_get", {})).value, changed.value);

    // The page's own theme picker stores the choice in the settings as well.
    await rig.session.execute(() => {
      const select = document.getElementById("theme-choice");
      select.value = "light";
      select.dispatchEvent(new Event("change"));
    });
    const deadline = Date.now() + 10000;
    while (JSON.parse(fs.readFileSync(file, "utf8")).theme !== "light" && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).theme, "light");
  });
});

test("a damaged settings file keeps the user's data folder beside the new file", async () => {
  const config = scratchDir("damaged-config");
  const folder = path.join(config, IDENTIFIER);
  fs.mkdirSync(folder, { recursive: true });
  const damaged = '{"data_dir": "/srv/profiles", "theme": "dark",';
  fs.writeFileSync(path.join(folder, "settings.json"), damaged);
  try {
    await withRig("damaged", { env: { XDG_CONFIG_HOME: config } }, async (rig) => {
      assert.equal((await rig.invoke("settings_get", {})).value.data_dir, null, "defaults in memory");
      const changed = await rig.invoke("settings_set", { patch: { locale: "de" } });
      assert.equal(changed.value.locale, "de");
      assert.equal(fs.readFileSync(path.join(folder, "settings.json.invalid"), "utf8"), damaged);
      assert.equal(JSON.parse(fs.readFileSync(path.join(folder, "settings.json"), "utf8")).locale, "de");
      assert.match(rig.log(), /kept the unreadable settings file as /);
    });
  } finally {
    fs.rmSync(config, { recursive: true, force: true });
  }
});
