// Exit of the real program while the daemon it started runs (the zelkd stand-in beside it as an
// installation has it): a daemon that accepts the shutdown but keeps serving, and a second exit
// request while the first is still stopping it, which goes through at once, the exit event then
// killing the daemon child; and an exit while the page's event relay is connected, which stops
// the relay and the daemon and exits with 0.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, alive, freePort, installForFile, killDaemons, scratchDir, waitUntil, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();
const install = installForFile("exit-daemon-install");

// The program over a data folder of its own whose stand-in daemon follows `control`.
async function startWithDaemon(name, control) {
  const port = await freePort();
  const registry = scratchDir(`${name}-registry`);
  fs.chmodSync(registry, 0o700);
  const home = path.join(scratchDir(`${name}-home`), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  const requests = path.join(home, "requests.log");
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ ...control, request_log: requests }), {
    mode: 0o600,
  });
  const rig = await Rig.start(xvfb(), {
    name,
    env: { ZELK_BIN: path.join(install(), "Zelk"), ZELK_HOME: home, ZELKD_PORT: String(port), XDG_DATA_HOME: registry },
  });
  rig.home = home;
  rig.requests = () => (fs.existsSync(requests) ? fs.readFileSync(requests, "utf8") : "");
  rig.cleanup = async () => {
    await rig.stop();
    killDaemons(home);
    if (process.env.ZELK_E2E_KEEP !== "1") {
      fs.rmSync(path.dirname(home), { recursive: true, force: true });
      fs.rmSync(registry, { recursive: true, force: true });
    }
  };
  return rig;
}

// The daemon's pid once the supervisor reports it running.
async function runningDaemon(rig) {
  const status = await waitUntil(
    async () => {
      const answer = await rig.invoke("daemon_status");
      return answer.value && answer.value.state === "running" ? answer.value : null;
    },
    { what: "the daemon to run", timeoutMs: 60000 },
  );
  assert.ok(alive(status.pid));
  return status.pid;
}

test("a second exit request while the daemon is being stopped goes through, and the daemon child is killed", async () => {
  const rig = await startWithDaemon("exit-twice", { shutdown: "ignore" });
  try {
    await rig.waitForVersion();
    const pid = await runningDaemon(rig);
    process.kill(rig.pid(), "SIGTERM");
    // The first request is held while the program waits for a daemon that will not go.
    await waitUntil(() => rig.log().includes(`asking zelkd (pid ${pid}) to shut down gracefully`), {
      what: "the graceful shutdown request",
    });
    assert.equal(rig.exitStatus(), null, "the held exit waits for the stop");
    process.kill(rig.pid(), "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    assert.equal(rig.exitStatus(), 0);
    const log = rig.log();
    assert.ok(log.includes(`hard-killed managed zelkd (pid ${pid})`), log);
    assert.ok(log.indexOf("Zelk desktop exiting") > log.indexOf(`hard-killed managed zelkd (pid ${pid})`), log);
    // The abandoned stop never finished, and the request was held only once.
    assert.ok(!log.includes("daemon stop on exit:"), log);
    assert.equal(log.split("exit requested; stopping the managed daemon first").length - 1, 1);
    assert.ok(!alive(pid), "the daemon is gone");
  } finally {
    await rig.cleanup();
  }
});

const GENERATION = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
const frame = (type, members) => ({ protocol: "zelk-events/v1", type, generation: GENERATION, ...members });

test("an exit while the event relay is connected stops the relay and the daemon and exits with 0", async () => {
  // The daemon's stream replays nothing and then stays open.
  const script = [
    { frame: frame("replay.begin", { oldest_seq: 1, from_seq: 1, through_seq: 0, reset: "none", truncated: false }) },
    { frame: frame("replay.end", { through_seq: 0 }) },
  ];
  const rig = await startWithDaemon("exit-relay", { events_connections: [script] });
  try {
    await rig.waitForVersion();
    const pid = await runningDaemon(rig);
    const subscribed = await rig.session.executeAsync(async () => {
      const shell = window.__WEBSHELL__;
      window.__relayStates = [];
      const handler = shell.transformCallback((e) => {
        if (e.payload.kind === "state") window.__relayStates.push(e.payload.state);
      });
      await shell.invoke("plugin:event|listen", { event: "daemon:event-frame", target: { kind: "Any" }, handler });
      return shell.invoke("events_subscribe", { protocol: "zelk-events/v1" });
    });
    assert.deepEqual(subscribed, { value: null });
    await rig.session.waitFor(() => (window.__relayStates || []).includes("ready"), { timeoutMs: 60000 });
    process.kill(rig.pid(), "SIGTERM");
    await waitUntil(() => rig.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
    assert.equal(rig.exitStatus(), 0);
    const log = rig.log();
    const stopped = log.indexOf("daemon stop on exit: Graceful { stopping: 0 }");
    assert.ok(stopped >= 0 && log.indexOf("Zelk desktop exiting") > stopped, log);
    assert.ok(!alive(pid), "the daemon is gone");
    // Nothing of the program reaches the daemon after its stop was asked for: the relay did not
    // come back for it.
    const seen = rig.requests().split("\n").filter(Boolean);
    const shutdown = seen.findIndex((line) => line.startsWith("POST /v1/daemon/shutdown"));
    assert.ok(shutdown >= 0, seen.join("\n"));
    assert.deepEqual(seen.slice(shutdown + 1), [], "no request after the shutdown");
  } finally {
    await rig.cleanup();
  }
});
