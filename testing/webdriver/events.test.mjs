// The daemon's event stream in the real window: the page subscribes in the framed mode and hears,
// in order, the stream connecting, the daemon's replayed event, the replay's end, "ready", and a
// live event; every record reaches it in ascending key order.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, freePort, installForFile, killDaemons, scratchDir, xvfbForFile } from "./lib/harness.mjs";

const GENERATION = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
const frame = (type, members) => ({ protocol: "zelk-events/v1", type, generation: GENERATION, ...members });
const logEvent = (seq) => frame("event", {
  seq,
  event: { type: "daemon.log", at: "2025-01-02T03:04:05Z", level: "info", message: `event ${seq}` },
});

const xvfb = xvfbForFile();
const install = installForFile("events-install");

// Runs `body` with the program started against a daemon that plays `script` on its event stream.
async function withDaemonScript(name, script, body) {
  const port = await freePort();
  const registry = scratchDir(`${name}-registry`);
  fs.chmodSync(registry, 0o700);
  const home = path.join(scratchDir(`${name}-home`), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify({ events_connections: [script] }),
    { mode: 0o600 });
  const rig = await Rig.start(xvfb(), {
    name,
    env: { ZELK_BIN: path.join(install(), "Zelk"), ZELK_HOME: home, ZELKD_PORT: String(port), XDG_DATA_HOME: registry },
  });
  try {
    await rig.waitForVersion();
    await body(rig);
  } finally {
    await rig.stop();
    killDaemons(home);
    if (process.env.ZELK_E2E_KEEP !== "1") {
      fs.rmSync(path.dirname(home), { recursive: true, force: true });
      fs.rmSync(registry, { recursive: true, force: true });
    }
  }
}

test("a framed subscriber hears a replayed and a live event", async () => {
  // The daemon replays event 1, then sends event 2 live once the replay has ended.
  const script = [
    { frame: frame("replay.begin", { oldest_seq: 1, from_seq: 1, through_seq: 1, reset: "none", truncated: false }) },
    { frame: logEvent(1) },
    { frame: frame("replay.end", { through_seq: 1 }) },
    { wait_ms: 200 },
    { frame: logEvent(2) },
  ];
  await withDaemonScript("events", script, async (rig) => {
    const subscribed = (await rig.session.executeAsync(async () => {
      const shell = window.__WEBSHELL__;
      window.__eventFrames = [];
      const handler = shell.transformCallback((e) => window.__eventFrames.push({ ...e.payload, keys: Object.keys(e.payload) }));
      await shell.invoke("plugin:event|listen", { event: "daemon:event-frame", target: { kind: "Any" }, handler });
      const refused = await shell.invoke("events_subscribe", { protocol: "zelk-events/v2" }).then(() => "accepted", (e) => String(e));
      const answer = await shell.invoke("events_subscribe", { protocol: "zelk-events/v1" });
      return { refused, answer };
    })).value;
    assert.equal(subscribed.refused, "events.unsupported");
    assert.equal(subscribed.answer, null);

    const frames = await rig.session.waitFor(() => {
      const all = window.__eventFrames || [];
      return all.some((f) => f.kind === "frame" && f.frame.seq === 2) ? all : null;
    }, { timeoutMs: 60000 });
    const all = frames.map((f) => (f.kind === "state" ? f.state : f.frame.type + (f.frame.seq ? `:${f.frame.seq}` : "")));
    // Subscribed before the daemon was up, the page first hears that it is unreachable.
    const first = all.indexOf("connecting");
    assert.ok(all.slice(0, first).every((t) => t === "disconnected"), all.join(" "));
    const trace = all.slice(first);
    assert.deepEqual(trace, ["connecting", "replay.begin", "event:1", "replay.end", "ready", "event:2"]);
    const ready = frames[first + 4];
    assert.deepEqual(ready.keys, ["code", "connection_generation", "context_id", "context_revision", "kind", "state"]);
    assert.equal(ready.code, null);
    assert.ok(ready.connection_generation >= 1);
    const live = frames[first + 5];
    assert.deepEqual(live.keys, ["connection_generation", "context_id", "context_revision", "frame", "kind"]);
    assert.equal(live.context_id, ready.context_id);
    assert.deepEqual(live.frame, logEvent(2));

    await rig.session.executeAsync(() => window.__WEBSHELL__.invoke("events_unsubscribe"));
  });
});

test("a flood of live events reaches each listener whole and in order", async () => {
  // Enough events that they reach the page in many batches, some cut where they grew too large.
  const count = 20000;
  const script = [
    { frame: frame("replay.begin", { oldest_seq: 1, from_seq: 1, through_seq: 0, reset: "none", truncated: false }) },
    { frame: frame("replay.end", { through_seq: 0 }) },
    { events: { from: 1, through: count } },
  ];
  await withDaemonScript("events-flood", script, async (rig) => {
    await rig.session.executeAsync(async () => {
      const shell = window.__WEBSHELL__;
      // Each listener keeps what a fault would show: a sequence number out of turn, an event
      // heard twice or lost, a frame that differs from the daemon's, or another envelope.
      window.__flood = [0, 1].map(() => ({ next: 1, wrong: [], keys: null, last: null }));
      for (const heard of window.__flood) {
        const handler = shell.transformCallback((e) => {
          const p = e.payload;
          if (p.kind !== "frame" || p.frame.type !== "event") return;
          if (p.frame.seq !== heard.next && heard.wrong.length < 5) heard.wrong.push([heard.next, p.frame.seq]);
          heard.next = p.frame.seq + 1;
          heard.keys ??= Object.keys(p).join(",");
          if (p.frame.event.message !== `event ${p.frame.seq}` && heard.wrong.length < 5) heard.wrong.push(p.frame);
          heard.last = p.frame;
        });
        await shell.invoke("plugin:event|listen", { event: "daemon:event-frame", target: { kind: "Any" }, handler });
      }
      await shell.invoke("events_subscribe", { protocol: "zelk-events/v1" });
    });
    const heard = await rig.session.waitFor((n) => (window.__flood.every((h) => h.next > n) ? window.__flood : null),
      { args: [count], timeoutMs: 180000, intervalMs: 250 });
    for (const listener of heard) {
      assert.deepEqual(listener.wrong, []);
      assert.equal(listener.next, count + 1);
      assert.equal(listener.keys, "connection_generation,context_id,context_revision,frame,kind");
      assert.deepEqual(listener.last, logEvent(count));
    }
    await rig.session.executeAsync(() => window.__WEBSHELL__.invoke("events_unsubscribe"));
  });
});
