// The lines the real program logs while it sets itself up, read from its log: the banner with the
// log file, the settings file, the data folder with where it came from, the device store with the
// cloud, in that order; the warning when start-up and set-up read the settings from two places;
// and the warning when no log file could be had, a FIFO or a link at desktop.log among the reasons.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Rig, scratchDir, startXvfb, waitUntil } from "./lib/harness.mjs";

const IDENTIFIER = "app.zelk.desktop";
const TARGET = "zelk_desktop_lib";

let xvfb;

before(async () => {
  xvfb = await startXvfb();
});

after(async () => {
  await xvfb?.stop();
});

function packageVersion() {
  const pkg = JSON.parse(fs.readFileSync(new URL("../../apps/desktop/shell/web/package.json", import.meta.url), "utf8"));
  return pkg.version;
}

// The messages of the program's own target at `level`, in the order logged.
function messages(log, level) {
  const head = new RegExp(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ${level.padEnd(5)} ${TARGET}: `);
  return log
    .split("\n")
    .filter((line) => head.test(line))
    .map((line) => line.replace(head, ""));
}

// The set-up lines, each the first message that starts with its own beginning.
function setupLines(log) {
  const info = messages(log, "INFO");
  const pick = (start) => info.find((m) => m.startsWith(start));
  return {
    banner: pick("Zelk desktop "),
    settings: pick("settings file = "),
    folder: pick("data folder = "),
    store: pick("device store = "),
    order: ["Zelk desktop ", "settings file = ", "data folder = ", "device store = "].map((s) =>
      info.findIndex((m) => m.startsWith(s)),
    ),
  };
}

const cloudOrigin = (rig) => rig.env.ZELK_TEST_CLOUD_ORIGIN || "https://";

test("set-up logs the log file, the settings file, the data folder and the device store in order", async () => {
  const rig = await Rig.start(xvfb, { name: "setup-log" });
  try {
    await rig.waitForVersion();
    await waitUntil(() => rig.log().includes("device store = "), { what: "the set-up lines" });
    const log = rig.log();
    const got = setupLines(log);
    assert.equal(
      got.banner,
      `Zelk desktop ${packageVersion()} (production) starting; log file ${path.join(rig.home, "logs", "desktop.log")}`,
    );
    assert.equal(got.settings, `settings file = ${path.join(rig.env.XDG_CONFIG_HOME, IDENTIFIER, "settings.json")}`);
    assert.equal(got.folder, `data folder = ${rig.home} (Env)`);
    assert.ok(got.store.startsWith(`device store = ${path.join(rig.home, "device")}; cloud = `), got.store);
    assert.ok(got.store.slice(got.store.indexOf("; cloud = ") + 10).startsWith(cloudOrigin(rig)), got.store);
    assert.deepEqual([...got.order].sort((a, b) => a - b), got.order, "logged in this order");
    assert.ok(got.order[0] >= 0);
    // Nothing went wrong on the way: none of the set-up's warnings.
    const warnings = messages(log, "WARN");
    for (const start of ["no log file", "could not make the data folder private", "log folder "])
      assert.ok(!warnings.some((m) => m.startsWith(start)), `${start}: ${warnings.join("\n")}`);
  } finally {
    await rig.stop();
  }
});

test("settings read from two places give the log folder warning, and set-up's folder wins", async () => {
  // Start-up takes a relative XDG_CONFIG_HOME as it stands (from the working folder); set-up
  // wants an absolute one and falls back to ~/.config. Each file names another data folder.
  const dir = scratchDir("setup-two-settings");
  const startupConfig = path.join(dir, "relative-config");
  const startupFolder = path.join(dir, "startup-folder");
  const setupFolder = path.join(dir, "setup-folder");
  const user = path.join(dir, "user");
  for (const [config, folder] of [
    [startupConfig, startupFolder],
    [path.join(user, ".config"), setupFolder],
  ]) {
    fs.mkdirSync(path.join(config, IDENTIFIER), { recursive: true });
    fs.writeFileSync(path.join(config, IDENTIFIER, "settings.json"), JSON.stringify({ data_dir: folder }));
  }
  const rig = await Rig.start(xvfb, {
    name: "setup-two-settings-rig",
    env: { ZELK_HOME: null, HOME: user, XDG_CONFIG_HOME: path.relative(process.cwd(), startupConfig) },
  });
  try {
    await rig.waitForVersion();
    const file = path.join(startupFolder, "logs", "desktop.log");
    const read = () => (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "");
    await waitUntil(() => read().includes("device store = "), { what: "the set-up lines" });
    const log = read();
    const got = setupLines(log);
    assert.equal(got.banner.slice(got.banner.indexOf("; log file ")), `; log file ${file}`);
    assert.equal(got.settings, `settings file = ${path.join(user, ".config", IDENTIFIER, "settings.json")}`);
    assert.equal(got.folder, `data folder = ${setupFolder} (Setting)`);
    assert.ok(
      messages(log, "WARN").includes(
        `log folder ${path.join(startupFolder, "logs")} differs from the data folder's logs/ (settings read from two places)`,
      ),
      log,
    );
    // The device store does not follow the data folder setting.
    assert.ok(got.store.startsWith(`device store = ${path.join(rig.env.XDG_DATA_HOME, "zelk", "device")}; `), got.store);
  } finally {
    await rig.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("without a log folder the program logs to its standard output and says why", async () => {
  const dir = scratchDir("setup-no-log");
  const home = path.join(dir, "zelk-home");
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  // A file where the log folder should be.
  fs.writeFileSync(path.join(home, "logs"), "");
  const rig = await Rig.start(xvfb, { name: "setup-no-log-rig", env: { ZELK_HOME: home } });
  try {
    await rig.waitForVersion();
    await waitUntil(() => rig.output.includes("device store = "), { what: "the set-up lines on standard output" });
    const got = setupLines(rig.output);
    assert.ok(got.banner.endsWith("starting; log file <none>"), got.banner);
    const warning = messages(rig.output, "WARN").find((m) => m.startsWith("no log file; logging to stdout only: "));
    assert.ok(warning && warning.length > "no log file; logging to stdout only: ".length, rig.output);
  } finally {
    await rig.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What stands at desktop.log in the file's place neither holds the start (a FIFO's open would wait
// for a reader for ever) nor takes the log elsewhere (a link): the window comes up, the program
// logs to standard output with the reason, and what stood there is left as it was.
test("a FIFO or a link at desktop.log neither holds the start nor takes the log elsewhere", async () => {
  for (const kind of ["FIFO", "link"]) {
    const dir = scratchDir(`setup-planted-log-${kind}`);
    const home = path.join(dir, "zelk-home");
    const logs = path.join(home, "logs");
    fs.mkdirSync(logs, { recursive: true, mode: 0o700 });
    const planted = path.join(logs, "desktop.log");
    const elsewhere = path.join(dir, "notes.txt");
    fs.writeFileSync(elsewhere, "the user's own notes\n");
    if (kind === "FIFO") execFileSync("mkfifo", [planted]);
    else fs.symlinkSync(elsewhere, planted);
    const rig = await Rig.start(xvfb, { name: `setup-planted-log-${kind}-rig`, env: { ZELK_HOME: home } });
    try {
      await rig.waitForVersion();
      await waitUntil(() => rig.output.includes("device store = "), { what: `the set-up lines on standard output (${kind})` });
      const got = setupLines(rig.output);
      assert.ok(got.banner.endsWith("starting; log file <none>"), `${kind}: ${got.banner}`);
      const warning = messages(rig.output, "WARN").find((m) => m.startsWith("no log file; logging to stdout only: "));
      assert.ok(warning, `${kind}: ${rig.output}`);
      const stat = fs.lstatSync(planted);
      assert.ok(kind === "FIFO" ? stat.isFIFO() : stat.isSymbolicLink(), `${kind} left in place`);
      assert.equal(fs.readFileSync(elsewhere, "utf8"), "the user's own notes\n", kind);
    } finally {
      await rig.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
