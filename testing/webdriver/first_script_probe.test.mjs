// The start-up benchmark's probe in the real program: with ZELK_TEST_FIRST_SCRIPT_PROBE naming a
// file, the program appends "first-script <epoch ms> <pid>" each time the entry page's first
// script has run, timed by the page's own clock.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();

test("the probe notes the first script of each page load, with the program's pid", async () => {
  const started = Date.now();
  const probe = path.join(scratchDir("probe-file"), "first-script.txt");
  const rig = await Rig.start(xvfb(), { name: "probe", env: { ZELK_TEST_FIRST_SCRIPT_PROBE: probe } });
  try {
    await rig.waitForVersion();
    const read = () => (fs.existsSync(probe) ? fs.readFileSync(probe, "utf8").split("\n").filter(Boolean) : []);
    await waitUntil(() => read().length >= 1, { what: "the first probe line" });
    assert.equal(read().length, 1, `one page load so far:\n${read().join("\n")}`);
    const [word, at, pid] = read()[0].split(" ");
    assert.equal(word, "first-script");
    assert.equal(Number(pid), rig.pid(), "written by the program's own process, not the web process");
    assert.ok(Number(at) >= started && Number(at) <= Date.now(), `${at} lies within the run`);
    // The theme the page set is what the probe reacted to.
    assert.match(await rig.session.execute(() => document.documentElement.dataset.theme), /^(dark|light)$/);

    await rig.session.refresh();
    await rig.waitForVersion();
    await waitUntil(() => read().length === 2, { what: "the reload's probe line" });
    assert.ok(Number(read()[1].split(" ")[1]) > Number(at), "the reload is noted later");
  } finally {
    await rig.stop();
    fs.rmSync(path.dirname(probe), { recursive: true, force: true });
  }
});
