// The real program supervises the zelkd stand-in: the daemon payload lies beside the program as
// an installation has it (runtime/<version>/ next to the executable), set-up starts it, the page
// hears every daemon:status, and an exit request stops the daemon before the program exits.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, alive, freePort, installForFile, killDaemons, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const install = installForFile("daemon-install");

test("set-up starts the daemon, the page hears its status, exit stops it", async () => {
  const port = await freePort();
  const registry = scratchDir("daemon-registry");
  fs.chmodSync(registry, 0o700);
  // The data folder exists before the start so that the daemon can be told to hold its listener
  // until the page listens.
  const home = path.join(scratchDir("daemon-home"), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  const control = path.join(home, "zelkd-standin-control.json");
  fs.writeFileSync(control, JSON.stringify({ listen_delay_ms: 600000 }), { mode: 0o600 });

  const rig = await Rig.start(xvfb(), {
    name: "daemon",
    env: { ZELK_BIN: path.join(install(), "Zelk"), ZELK_HOME: home, ZELKD_PORT: String(port), XDG_DATA_HOME: registry },
  });
  rig.home = home;
  try {
    await rig.waitForVersion();
    await rig.session.execute(() => {
      const shell = window.__WEBSHELL__;
      window.__daemonStatuses = [];
      // The key order as the page sees it (the driver's copy of an object does not keep it).
      const handler = shell.transformCallback((e) => window.__daemonStatuses.push({ ...e.payload, keys: Object.keys(e.payload) }));
      return shell.invoke("plugin:event|listen", { event: "daemon:status", target: { kind: "Any" }, handler });
    });
    await waitUntil(() => rig.log().includes("starting zelkd via sidecar"), { what: "the launch", timeoutMs: 60000 });
    fs.writeFileSync(control, JSON.stringify({ listen_delay_ms: 0 }));

    const running = await rig.session.waitFor(
      () => (window.__daemonStatuses || []).find((s) => s.state === "running") ?? null,
      { timeoutMs: 60000 },
    );
    assert.equal(running.managed, true);
    assert.equal(running.base_url, `http://127.0.0.1:${port}`);
    assert.equal(running.version, "0.3.21");
    // The status reaches the page as the program wrote it, keys in their declared order.
    assert.deepEqual(running.keys, ["state", "version", "base_url", "pid", "managed"]);
    assert.ok(alive(running.pid));

    // The session ending asks the program to exit, as closing the window does; the driver would
    // take the window's program down with the session before a slower stop is done.
    process.kill(rig.pid(), "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    assert.equal(rig.exitStatus(), 0);
    const log = rig.log();
    const held = log.indexOf("exit requested; stopping the managed daemon first");
    const asked = log.indexOf(`asking zelkd (pid ${running.pid}) to shut down gracefully`);
    const stopped = log.indexOf("daemon stop on exit: Graceful { stopping: 0 }");
    const exiting = log.indexOf("Zelk desktop exiting");
    assert.ok(held >= 0 && asked > held && stopped > asked && exiting > stopped, log);
    assert.ok(!alive(running.pid), "the daemon is gone");
    assert.ok(!fs.existsSync(path.join(home, "zelkd.pid")));
  } finally {
    await rig.stop();
    // A failed run must not leave a daemon behind: every one the stand-in recorded is ended.
    killDaemons(home);
    if (process.env.ZELK_E2E_KEEP !== "1") {
      fs.rmSync(path.dirname(home), { recursive: true, force: true });
      fs.rmSync(registry, { recursive: true, force: true });
    }
  }
});
