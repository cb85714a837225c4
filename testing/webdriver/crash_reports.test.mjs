// Crash reports of the running program: a crash reaches a crash-report stand-in on loopback,
// scrubbed of the user's folders, and nothing reaches it when the setting is off.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Rig, scratchDir, startXvfb } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const STANDIN = path.resolve(here, "../crash-standin/crash_standin.py");
const IDENTIFIER = "app.zelk.desktop";

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

async function startStandin(out) {
  const child = spawn("python3", [STANDIN, "--out", out], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/listening (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`crash-report stand-in ended (${code})`)));
  });
  return { port, stop: () => child.kill("SIGTERM") };
}

const envelopes = (out) => fs.readdirSync(out).filter((f) => f.endsWith(".envelope"));

async function waitFor(predicate, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (predicate()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return predicate();
}

async function crashOnce(name, crashReports) {
  const dir = scratchDir(name);
  const out = path.join(dir, "received");
  const config = path.join(dir, "config");
  fs.mkdirSync(path.join(config, IDENTIFIER), { recursive: true });
  fs.writeFileSync(path.join(config, IDENTIFIER, "settings.json"), JSON.stringify({ crash_reports: crashReports }));
  // The program runs from inside its data folder, so the crash's stack frames name that folder
  // and the scrubber has something to hide.
  const home = path.join(dir, "home");
  fs.mkdirSync(path.join(home, "bin"), { recursive: true, mode: 0o700 });
  const program = path.join(home, "bin", "Zelk");
  fs.copyFileSync(process.env.ZELK_BIN, program);
  fs.chmodSync(program, 0o755);
  const standin = await startStandin(out);
  const original = process.env.ZELK_BIN;
  process.env.ZELK_BIN = program;
  let rig;
  try {
    rig = await Rig.start(xvfb, {
      name,
      env: {
        XDG_CONFIG_HOME: config,
        ZELK_HOME: home,
        ZELK_TEST_CRASH_DSN: `http://publickey@127.0.0.1:${standin.port}/7`,
      },
    });
  } finally {
    process.env.ZELK_BIN = original;
  }
  try {
    await rig.waitForVersion();
    const log = fs.readFileSync(path.join(home, "logs", "desktop.log"), "utf8");
    process.kill(rig.pid(), "SIGSEGV");
    await waitFor(() => rig.exitStatus() !== null || envelopes(out).length > 0, 15000);
    // The crash report, not the start's own report that no daemon payload lies beside this copy.
    const crashSent = () => envelopes(out).some((f) => fs.readFileSync(path.join(out, f), "utf8").includes('"level":"fatal"'));
    if (crashReports) await waitFor(crashSent, 10000);
    else await new Promise((r) => setTimeout(r, 3000));
    return { home, out, log, bodies: envelopes(out).map((f) => fs.readFileSync(path.join(out, f), "utf8")) };
  } finally {
    standin.stop();
    await rig?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("a crash of the running program reaches the crash-report host, scrubbed", async () => {
  const { home, log, bodies } = await crashOnce("crash-on", true);
  const on = log.split("\n").filter((l) => l.includes("crash reports on -> "));
  assert.equal(on.length, 1, log);
  assert.match(on[0], / INFO  zelk_desktop_lib::telemetry: crash reports on -> 127\.0\.0\.1 \(zelk-desktop@0\.3\.21, production\)$/);
  const reports = bodies.map((body) => ({ body, event: JSON.parse(body.split("\n")[2]) }));
  const crashes = reports.filter((r) => r.event.level === "fatal");
  assert.equal(crashes.length, 1, "one crash report");
  // The only other report is the daemon start's runtime check: no payload lies beside this copy.
  for (const r of reports.filter((r) => r.event.level !== "fatal")) assert.equal(r.event.tags?.component, "runtime", r.body);
  const { body, event } = crashes[0];
  assert.ok(!("server_name" in event) && !("user" in event), "no server name, no user");
  assert.ok(!body.includes(home), "the data folder is never sent");
  assert.ok(body.includes("<data-dir>/bin/Zelk"), "frames name the program inside the data folder");
});

test("nothing is sent when crash reports are off", async () => {
  const { log, bodies } = await crashOnce("crash-off", false);
  assert.deepEqual(bodies, []);
  assert.ok(!log.includes("crash reports on"), log);
});
