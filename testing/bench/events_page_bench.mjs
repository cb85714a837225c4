// Daemon events to the page of the real window, set beside a plain WebSocket reader in Node on the
// same stand-in daemon, stream and token. The program runs from a build with stand-in peers (the
// optimised one for figures) under a private X server, driven through WebKitWebDriver as the
// window tests drive it; the page subscribes in the framed mode and counts every event frame,
// checking that the sequence numbers come one after another.
//
// Three figures, each printed with the load average:
//   memory      the web process's resident set (with what was swapped out) after each of four floods of --events events on
//               one connection; the fourth must stay within 32 MiB of the first.
//   throughput  events a second at the page, from its first event to its last, against the plain
//               reader on a connection of its own, in alternating runs; medians and their ratio.
//   cpu         the program's processor time while the daemon sends 10,000 events a second
//               (cores, between 10% and 90% of the flood), beside the reader's own.
//   in place    the slowest answer to `daemon_status`, asked from the page every 20 ms while a
//               flood of --events events reaches it (in each of --runs floods); at most 100 ms.
//
//   node testing/bench/events_page_bench.mjs --build <build tree> [--program <Zelk>]
//        [--events 100000] [--runs 5] [--paced 60000] [--paced-poll 500]
//        [--phases memory,inplace,throughput,cpu]
// The build tree is one configured with -DZELK_STANDIN_PEERS=ON -DZELK_BUILD_BENCH=ON, its
// targets Zelk and zelk_daemon_payload built; --program runs another Zelk build with it (the
// program before a change, say).
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.build) {
  console.error("usage: events_page_bench.mjs --build <build tree> [--program <Zelk>] [--events N] [--runs R] [--paced N]");
  process.exit(2);
}
const build = path.resolve(args.build);
const EVENTS = Number(args.events ?? 100000);
const RUNS = Number(args.runs ?? 5);
const PACED = Number(args.paced ?? 60000);
const PACED_RATE = 10000;
// Which figures to take (all four unless named): memory, inplace, throughput, cpu.
const PHASES = new Set((args.phases ?? "memory,inplace,throughput,cpu").split(","));
// How often the page's count is read while the paced flood runs: each reading is a WebDriver
// round trip through the program, so reading often adds to the processor time measured.
const PACED_POLL_MS = Number(args["paced-poll"] ?? 500);
const FLOODS = 4;
process.env.ZELK_BIN = path.resolve(args.program ?? path.join(build, "apps/desktop/shell/Zelk"));
process.env.ZELK_DAEMON_PAYLOAD ??= path.join(build, "testing/zelk_daemon_payload");
// The homes must sit below folders no one else may write to: the build tree is such a place.
process.env.ZELK_E2E_TMP = path.join(build, "events-page-bench");
fs.rmSync(process.env.ZELK_E2E_TMP, { recursive: true, force: true });
const { Rig, freePort, installWithPayload, killDaemons, scratchDir, startXvfb } = await import(
  "../webdriver/lib/harness.mjs"
);

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");
const mib = (kib) => (kib / 1024).toFixed(1);

// --- the stand-in's script ---

const frame = (generation, type, members) => ({ protocol: "zelk-events/v1", type, generation, ...members });
// One connection's script: an empty replay, then the floods of `count` events each, `pause_ms` apart.
function floodScript(generation, floods, count, { rate, pauseMs = 3000 } = {}) {
  const steps = [
    { frame: frame(generation, "replay.begin", { oldest_seq: 1, from_seq: 1, through_seq: 0, reset: "none", truncated: false }) },
    { frame: frame(generation, "replay.end", { through_seq: 0 }) },
  ];
  for (let f = 0; f < floods; f++) {
    if (f > 0) steps.push({ wait_ms: pauseMs });
    steps.push({ events: { from: f * count + 1, through: (f + 1) * count, generation, ...(rate ? { rate } : {}) } });
  }
  return steps;
}
// Every connection gets the same script; each run takes a new generation (the context's too), so
// the program sends no resume cursor and the empty replay fits.
function setFloods(home, floods, count, options) {
  const generation = crypto.randomUUID();
  const control = { events_generation: generation, events_connections: [floodScript(generation, floods, count, options)] };
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify(control), { mode: 0o600 });
}

// --- processes ---

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
}
// Processor seconds of each thread of the process, summed by thread name.
function threadSeconds(pid) {
  const byName = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      byName.set(name, (byName.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100);
    } catch {}  // a thread that ended meanwhile
  }
  return byName;
}
// Each thread name's processor seconds between two readings, over `per`, largest first.
const perThread = (before, after, per) =>
  [...after].map(([name, s]) => [name, (s - (before.get(name) ?? 0)) / per])
    .filter(([, v]) => v * per >= 0.005).sort((a, b) => b[1] - a[1]);
// The resident set and what of it the kernel swapped out: on a machine short of memory the
// resident set alone falls as pages leave, whatever the process holds.
function rssKib(pid) {
  const lines = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n");
  const field = (name) => Number(lines.find((l) => l.startsWith(name)).split(/\s+/)[1]);
  return field("VmRSS:") + field("VmSwap:");
}
function webProcessOf(pid) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid && comm.startsWith("WebKitWebProces")) return Number(entry);
    } catch {}
  }
  return null;
}
function findFile(dir, name) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return full;
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}

// --- the plain reader: a WebSocket client over a socket, each text message read as JSON ---

function plainReader(port, token, count, { onProgress } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    const key = crypto.randomBytes(16).toString("base64");
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    let seen = 0, last = 0, gaps = 0, first = 0;
    socket.on("connect", () => {
      socket.write(`GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: zelk-events.v1\r\n` +
        `Authorization: Bearer ${token}\r\n\r\n`);
    });
    socket.on("error", reject);
    socket.on("data", (chunk) => {
      buffer = buffer.length ? Buffer.concat([buffer, chunk]) : chunk;
      if (!upgraded) {
        const end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        if (!buffer.subarray(0, end).toString().startsWith("HTTP/1.1 101")) return reject(new Error("no upgrade"));
        upgraded = true;
        buffer = buffer.subarray(end + 4);
      }
      let at = 0;
      while (buffer.length - at >= 2) {
        const opcode = buffer[at] & 0x0f;
        let length = buffer[at + 1] & 0x7f;
        let head = 2;
        if (length === 126) {
          if (buffer.length - at < 4) break;
          length = buffer.readUInt16BE(at + 2);
          head = 4;
        } else if (length === 127) {
          if (buffer.length - at < 10) break;
          length = Number(buffer.readBigUInt64BE(at + 2));
          head = 10;
        }
        if (buffer.length - at < head + length) break;
        if (opcode === 0x1) {
          const message = JSON.parse(buffer.toString("utf8", at + head, at + head + length));
          if (message.type === "event") {
            if (seen === 0) first = performance.now();
            if (message.seq !== last + 1 && seen > 0) gaps++;
            last = message.seq;
            seen++;
            if (onProgress) onProgress(seen);
            if (seen === count) {
              const elapsed = performance.now() - first;
              socket.destroy();
              return resolve({ rate: (count - 1) / (elapsed / 1000), gaps });
            }
          }
        }
        at += head + length;
      }
      buffer = buffer.subarray(at);
    });
  });
}

// --- the page ---

const installCounter = () => {
  const shell = window.__WEBSHELL__;
  window.__bench = { count: 0, gaps: 0, last: 0, first: 0, at: 0, floodStarts: [] };
  const handler = shell.transformCallback((e) => {
    const p = e.payload;
    if (p.kind !== "frame" || p.frame.type !== "event") return;
    const b = window.__bench;
    const now = performance.now();
    if (b.count > 0 && p.frame.seq !== b.last + 1) b.gaps++;
    if (b.count === 0) b.first = now;
    b.last = p.frame.seq;
    b.count++;
    b.at = now;
  });
  return shell.invoke("plugin:event|listen", { event: "daemon:event-frame", target: { kind: "Any" }, handler });
};
const resetCounter = () => {
  window.__bench = { count: 0, gaps: 0, last: 0, first: 0, at: 0 };
  return true;
};
// `daemon_status` is answered in place: asked every 20 ms until stopped, each answer's time kept.
const probeInPlace = () => {
  const probe = { times: [], on: true };
  window.__probe = probe;
  (async () => {
    while (probe.on) {
      const t0 = performance.now();
      await window.__WEBSHELL__.invoke("daemon_status");
      probe.times.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return true;
};
const stopProbe = () => {
  window.__probe.on = false;
  return window.__probe.times;
};
const pageCount = (n) => (window.__bench.count >= n ? { ...window.__bench } : null);

async function subscribe(rig) {
  const r = await rig.session.executeAsync(() => window.__WEBSHELL__.invoke("events_subscribe", { protocol: "zelk-events/v1" }));
  if (r.rejected) throw new Error(`events_subscribe: ${JSON.stringify(r.rejected)}`);
}
async function unsubscribe(rig) {
  await rig.session.executeAsync(() => window.__WEBSHELL__.invoke("events_unsubscribe"));
}
const waitCount = (rig, n, intervalMs = 50, timeoutMs = 600000) =>
  rig.session.waitFor(pageCount, { args: [n], timeoutMs, intervalMs });

// --- the run ---

const xvfb = await startXvfb();
const install = installWithPayload("events-bench-install");
const home = path.join(scratchDir("events-bench-home"), "zelk");
fs.mkdirSync(home, { mode: 0o700 });
const registry = scratchDir("events-bench-registry");
fs.chmodSync(registry, 0o700);
const port = await freePort();
setFloods(home, 1, 1);
const rig = await Rig.start(xvfb, {
  name: "events-bench",
  env: { ZELK_BIN: path.join(install, "Zelk"), ZELK_HOME: home, ZELKD_PORT: String(port), XDG_DATA_HOME: registry },
});
let failed = false;
// An interrupted run still takes down the program, its daemon and the X server.
const cleanUp = async () => {
  await rig.stop();
  killDaemons(home);
  await xvfb.stop();
  if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(process.env.ZELK_E2E_TMP, { recursive: true, force: true });
};
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => cleanUp().finally(() => process.exit(130)));
try {
  await rig.waitForVersion();
  await rig.session.executeAsync(installCounter);
  const zelk = rig.pid();
  const web = webProcessOf(zelk);
  console.log(`program ${process.env.ZELK_BIN}`);
  console.log(`events ${EVENTS} a flood, ${RUNS} runs; load ${load()}`);

  // Read once the page has subscribed, when the daemon is sure to be up.
  const daemonToken = () => fs.readFileSync(findFile(home, "zelkd.token"), "utf8").trim();
  if (PHASES.has("memory")) {
    // Memory: four floods on one connection.
    setFloods(home, FLOODS, EVENTS);
    await rig.session.execute(resetCounter);
    const before = rssKib(web);
    await subscribe(rig);
    const rss = [];
    for (let f = 1; f <= FLOODS; f++) {
      const seen = await waitCount(rig, f * EVENTS);
      rss.push(rssKib(web));
      if (seen.gaps) failed = true;
      console.log(`memory  flood ${f}: web process ${mib(rss[f - 1])} MiB (${seen.gaps} gaps); load ${load()}`);
    }
    await unsubscribe(rig);
    const growth = (rss[FLOODS - 1] - rss[0]) / 1024;
    const memoryOk = growth <= 32;
    failed ||= !memoryOk;
    console.log(`memory  before ${mib(before)} MiB; flood ${FLOODS} - flood 1 = ${growth.toFixed(1)} MiB ` +
                `(${((growth * 1024 * 1024) / ((FLOODS - 1) * EVENTS)).toFixed(0)} bytes an event): ${memoryOk ? "within" : "beyond"} 32 MiB`);
  }

  if (PHASES.has("inplace")) {
    // In-place answers while floods reach the page.
    const slowest = [];
    for (let r = 0; r < RUNS; r++) {
      setFloods(home, 1, EVENTS);
      await rig.session.execute(resetCounter);
      await rig.session.execute(probeInPlace);
      await subscribe(rig);
      const seen = await waitCount(rig, EVENTS);
      const times = await rig.session.execute(stopProbe);
      await unsubscribe(rig);
      if (seen.gaps) failed = true;
      slowest.push(Math.max(...times));
      console.log(`in place run ${r + 1}: daemon_status asked ${times.length} times during the flood, median ` +
                  `${median(times).toFixed(1)} ms, slowest ${slowest[r].toFixed(1)} ms; load ${load()}`);
    }
    failed ||= median(slowest) > 100;
    console.log(`in place median of the slowest: ${median(slowest).toFixed(1)} ms (at most 100 ms)`);
  }

  if (PHASES.has("throughput")) {
    // Throughput: the page and the plain reader in turn, each on a connection of its own.
    const page = [], plain = [], cpuPerEvent = [];
    for (let r = 0; r < RUNS; r++) {
      setFloods(home, 1, EVENTS);
      await rig.session.execute(resetCounter);
      const [cpu0, th0] = [cpuSeconds(zelk), threadSeconds(zelk)];
      await subscribe(rig);
      const seen = await waitCount(rig, EVENTS);
      const [cpu1, th1] = [cpuSeconds(zelk), threadSeconds(zelk)];
      await unsubscribe(rig);
      if (seen.gaps) failed = true;
      page.push((EVENTS - 1) / ((seen.at - seen.first) / 1000));
      cpuPerEvent.push(((cpu1 - cpu0) * 1e6) / EVENTS);
      const reader = await plainReader(port, daemonToken(), EVENTS);
      if (reader.gaps) failed = true;
      plain.push(reader.rate);
      console.log(`throughput run ${r + 1}: page ${page[r].toFixed(0)}/s (program ${cpuPerEvent[r].toFixed(1)} µs cpu an event), ` +
                  `plain reader ${plain[r].toFixed(0)}/s; load ${load()}`);
      console.log(`  µs an event by thread: ${perThread(th0, th1, EVENTS / 1e6).map(([name, c]) => `${name} ${c.toFixed(1)}`).join(", ")}`);
    }
    const pageRate = median(page), plainRate = median(plain);
    failed ||= pageRate < 20000;
    console.log(`throughput median: page ${pageRate.toFixed(0)}/s, plain reader ${plainRate.toFixed(0)}/s, ` +
                `ratio page/reader ${(pageRate / plainRate).toFixed(3)}; program ${median(cpuPerEvent).toFixed(1)} µs cpu an event`);
  }

  if (PHASES.has("cpu")) {
    // Processor time at 10,000 events a second, between 10% and 90% of a paced flood.
    const cores = [], readerCores = [];
    for (let r = 0; r < Math.min(RUNS, 3); r++) {
      setFloods(home, 1, PACED, { rate: PACED_RATE });
      await rig.session.execute(resetCounter);
      await subscribe(rig);
      await waitCount(rig, PACED * 0.1, PACED_POLL_MS);
      const [c0, t0, th0] = [cpuSeconds(zelk), performance.now(), threadSeconds(zelk)];
      const mark = await waitCount(rig, PACED * 0.9, PACED_POLL_MS);
      const [c1, t1, th1] = [cpuSeconds(zelk), performance.now(), threadSeconds(zelk)];
      const threads = perThread(th0, th1, (t1 - t0) / 1000);
      const done = await waitCount(rig, PACED);
      await unsubscribe(rig);
      if (done.gaps || mark.gaps) failed = true;
      cores.push((c1 - c0) / ((t1 - t0) / 1000));
      let r0, u0;
      const reader = await plainReader(port, daemonToken(), PACED, {
        onProgress(n) {
          if (n === PACED * 0.1) [r0, u0] = [performance.now(), process.cpuUsage()];
          if (n === PACED * 0.9) {
            const u = process.cpuUsage(u0);
            readerCores.push((u.user + u.system) / 1e6 / ((performance.now() - r0) / 1000));
          }
        },
      });
      if (reader.gaps) failed = true;
      console.log(`cpu run ${r + 1}: program ${cores[r].toFixed(3)} cores, plain reader ${readerCores[r].toFixed(3)} cores ` +
                  `at ${PACED_RATE}/s; load ${load()}`);
      console.log(`  by thread: ${threads.map(([name, c]) => `${name} ${c.toFixed(3)}`).join(", ")}`);
    }
    const programCores = median(cores);
    failed ||= programCores > 0.5;
    console.log(`cpu median at ${PACED_RATE}/s: program ${programCores.toFixed(3)} cores, plain reader ${median(readerCores).toFixed(3)} cores, ` +
                `ratio ${(programCores / median(readerCores)).toFixed(2)}`);
  }

  console.log(failed ? "FAIL: a bound was not met (see above)" : "ok: every bound met");
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
