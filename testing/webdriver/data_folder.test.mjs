// The settings screen of the real window moves the data folder: the program is installed beside
// a signed payload of the daemon stand-in, the user types a new folder and presses the button,
// the supervised daemon stops and comes back on the new folder, and the screen shows where the
// data now lives and that the service runs. A refused folder shows the program's own text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, scratchDir, waitUntil, xvfbForFile, zelkBinary } from "./lib/harness.mjs";

const IDENTIFIER = "app.zelk.desktop";
const xvfb = xvfbForFile();

// The program as installed: its executable with the signed daemon payload of its version beside it.
function install(dir, version) {
  const app = path.join(dir, "app");
  fs.mkdirSync(path.join(app, "runtime"), { recursive: true, mode: 0o755 });
  const bin = path.join(app, "Zelk");
  try {
    fs.linkSync(zelkBinary(), bin);
  } catch {
    fs.copyFileSync(zelkBinary(), bin);
    fs.chmodSync(bin, 0o755);
  }
  execFileSync(process.env.ZELK_DAEMON_PAYLOAD, [path.join(app, "runtime", version), version]);
  return bin;
}

function packageVersion() {
  const pkg = JSON.parse(fs.readFileSync(new URL("../../apps/desktop/shell/web/package.json", import.meta.url), "utf8"));
  return pkg.version;
}

// The program is killed, not asked to exit: its daemon children are ended here.
async function stopWithDaemons(rig, homes) {
  await rig.stop();
  for (const home of homes) {
    try {
      process.kill(JSON.parse(fs.readFileSync(path.join(home, "zelkd.pid"), "utf8")).pid, "SIGKILL");
    } catch {}
  }
}

test("the settings screen moves the data folder and the daemon comes back on the new one", async () => {
  const dir = scratchDir("data-folder");
  const bin = install(dir, packageVersion());
  const first = path.join(dir, "first");
  const moved = path.join(dir, "moved");
  const config = path.join(dir, "config", IDENTIFIER);
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "settings.json"), JSON.stringify({ data_dir: first, crash_reports: false }));
  // The first folder's daemon cannot set up (so the account's registration never names it); the
  // new folder is free of that switch.
  fs.mkdirSync(first, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(first, "zelkd-standin-control.json"), JSON.stringify({ setup_exit_code: 1 }));

  const rig = await Rig.start(xvfb(), {
    name: "data-folder-rig",
    env: { ZELK_HOME: null, ZELK_BIN: bin, XDG_CONFIG_HOME: path.join(dir, "config"), XDG_DATA_HOME: path.join(dir, "data") },
  });
  try {
    await rig.waitForVersion();
    const shown = await rig.session.waitFor(() => {
      const p = document.getElementById("data-dir-path");
      const s = document.getElementById("daemon-state");
      return p && p.textContent && s && (s.dataset.state === "stopped" || s.dataset.state === "failed")
        ? { path: p.textContent, state: s.dataset.state }
        : null;
    }, { timeoutMs: 60000 });
    assert.equal(shown.path, first);

    // A folder inside the current one is refused with the program's words.
    await rig.session.execute((folder) => {
      document.getElementById("data-dir-new").value = folder;
      document.getElementById("data-dir-change").click();
    }, path.join(first, "inner"));
    const refusal = await rig.session.waitFor(() => {
      const m = document.getElementById("data-dir-message");
      return m.dataset.outcome === "refused" ? m.firstChild.textContent : null;
    });
    assert.equal(refusal, "The new data folder cannot be inside the current one. Choose a folder elsewhere.");

    await rig.session.execute((folder) => {
      document.getElementById("data-dir-new").value = `  ${folder}  `;
      document.getElementById("data-dir-move").checked = false;
      document.getElementById("data-dir-change").click();
    }, moved);
    const after = await rig.session.waitFor(() => {
      const m = document.getElementById("data-dir-message");
      const s = document.getElementById("daemon-state");
      return m.dataset.outcome === "changed" && s.dataset.state === "running"
        ? { message: m.textContent, path: document.getElementById("data-dir-path").textContent,
            source: document.getElementById("data-dir-source").dataset.source,
            kept: document.getElementById("data-dir-old-kept")?.textContent }
        : null;
    }, { timeoutMs: 90000 });
    assert.equal(after.path, moved);
    assert.equal(after.source, "setting");
    assert.equal(after.message, `The data folder is now ${moved}.`);
    // The folder left behind is named: it keeps whatever it held.
    assert.equal(after.kept, `The previous folder ${first} keeps its data; Zelk does not remove it.`);

    // The daemon serves the new folder, and the choice is stored for the next run.
    const pid = JSON.parse(fs.readFileSync(path.join(moved, "zelkd.pid"), "utf8"));
    assert.ok(pid.pid > 0);
    assert.equal(fs.statSync(moved).mode & 0o777, 0o700);
    const stored = JSON.parse(fs.readFileSync(path.join(config, "settings.json"), "utf8"));
    assert.equal(stored.data_dir, moved);
    const status = await rig.invoke("daemon_status", {});
    assert.equal(status.value.state, "running");
    assert.equal(status.value.managed, true);
    await waitUntil(async () => {
      const usage = await rig.invoke("data_dir_usage", {});
      return typeof usage.value === "number";
    });
  } catch (error) {
    console.error(`program exit status ${rig.exitStatus()}\n${rig.output.slice(-4000)}`);
    throw error;
  } finally {
    await stopWithDaemons(rig, [first, moved]);
  }
});

// The daemon that runs on the first folder holds the account's registration; the move takes the
// registration along, so the daemon serves the new folder, and going back to the folder the data
// came from (not empty: its old data is still there) brings the daemon and the data back.
test("a running daemon follows its data to the new folder and back to the old one", async () => {
  const dir = scratchDir("data-folder-back");
  const bin = install(dir, packageVersion());
  const first = path.join(dir, "first");
  const moved = path.join(dir, "moved");
  const config = path.join(dir, "config", IDENTIFIER);
  fs.mkdirSync(config, { recursive: true });
  fs.mkdirSync(path.join(dir, "data"), { mode: 0o700 });
  fs.writeFileSync(path.join(config, "settings.json"), JSON.stringify({ data_dir: first, crash_reports: false }));

  const rig = await Rig.start(xvfb(), {
    name: "data-folder-back-rig",
    env: { ZELK_HOME: null, ZELK_BIN: bin, XDG_CONFIG_HOME: path.join(dir, "config"), XDG_DATA_HOME: path.join(dir, "data") },
  });
  const shownRunningOn = async (folder) => {
    const shown = await rig.session.waitFor((want) => {
      const m = document.getElementById("data-dir-message");
      const p = document.getElementById("data-dir-path");
      const s = document.getElementById("daemon-state");
      if (m && m.dataset.outcome === "refused") return { refused: m.textContent };
      return p && p.textContent === want && s && s.dataset.state === "running" && m.dataset.outcome !== "pending"
        ? { message: m.textContent }
        : null;
    }, { timeoutMs: 90000, args: [folder] });
    assert.equal(shown.refused, undefined, `the change to ${folder} was refused: ${shown.refused}`);
    return shown;
  };
  const change = (folder) =>
    rig.session.execute((f) => {
      document.getElementById("data-dir-new").value = f;
      document.getElementById("data-dir-move").checked = true;
      document.getElementById("data-dir-change").click();
    }, folder);
  try {
    await rig.waitForVersion();
    await shownRunningOn(first);
    fs.writeFileSync(path.join(first, "zelk.db"), "the user's data");

    await change(moved);
    const there = await shownRunningOn(moved);
    assert.equal(there.message, `The data folder is now ${moved}.`);
    assert.equal(fs.readFileSync(path.join(moved, "zelk.db"), "utf8"), "the user's data");
    assert.ok(JSON.parse(fs.readFileSync(path.join(moved, "zelkd.pid"), "utf8")).pid > 0);

    fs.writeFileSync(path.join(moved, "zelk.db"), "written in the moved folder");
    await change(first);
    const back = await shownRunningOn(first);
    assert.equal(back.message, `The data folder is now ${first}.`);
    assert.equal(fs.readFileSync(path.join(first, "zelk.db"), "utf8"), "written in the moved folder");
    const status = await rig.invoke("daemon_status", {});
    assert.equal(status.value.state, "running");
    assert.equal(status.value.managed, true);
    assert.equal(JSON.parse(fs.readFileSync(path.join(config, "settings.json"), "utf8")).data_dir, first);
  } catch (error) {
    console.error(`program exit status ${rig.exitStatus()}\n${rig.output.slice(-4000)}`);
    throw error;
  } finally {
    await stopWithDaemons(rig, [first, moved]);
  }
});
