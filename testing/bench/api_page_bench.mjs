// A large api_request reply to the page of the real window, set beside a bare WebKitGTK window
// (zelk_bare_reply_window) that hands its page the same JSON text through a custom URI scheme. The
// program runs from a build with stand-in peers (the optimised one for figures) under a private X
// server, driven through WebKitWebDriver as the window tests drive it; its page asks the stand-in
// daemon's scripted route for a reply of --size MiB, and both pages time their request from the
// call to the parsed value in hand. The two alternate, request by request, which goes first
// changing every round, each request --settle ms after the one before; each run prints its times
// and the load average, the end the medians and their ratio (program / bare window). Each time is also split at the moment the page had the
// response (its head, before any of the body was read): what comes before it is the way to the
// daemon and back, in the bare window nothing; what comes after it is the road of the body to the
// page, and the medians of that part and their ratio are printed too.
//
//   node testing/bench/api_page_bench.mjs --build <build tree> [--program <Zelk>] [--runs 15]
//        [--size 32] [--settle 1000] [--bare-unknown-length]
// The build tree is one configured with -DZELK_STANDIN_PEERS=ON -DZELK_BUILD_BENCH=ON, its
// targets Zelk, zelk_daemon_payload and zelk_bare_reply_window built; --program runs another Zelk
// build with it (the program before a change, say). --bare-unknown-length has the bare window hand
// WebKit its reply without the length, as the program must hand a reply it writes while the page
// reads it (its escaped length is known only at its end).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const FLAGS = new Set(["bare-unknown-length"]);
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => {
    if (!arg.startsWith("--")) return pairs;
    const name = arg.slice(2);
    return [...pairs, [name, FLAGS.has(name) ? true : all[i + 1]]];
  }, []),
);
if (!args.build) {
  console.error("usage: api_page_bench.mjs --build <build tree> [--program <Zelk>] [--runs R] [--size MiB] " +
                "[--settle ms] [--bare-unknown-length]");
  process.exit(2);
}
const build = path.resolve(args.build);
const RUNS = Number(args.runs ?? 15);
const SIZE = Number(args.size ?? 32) * 1024 * 1024;
const SETTLE_MS = Number(args.settle ?? 1000);
process.env.ZELK_BIN = path.resolve(args.program ?? path.join(build, "apps/desktop/shell/Zelk"));
process.env.ZELK_DAEMON_PAYLOAD ??= path.join(build, "testing/zelk_daemon_payload");
const BARE = path.join(build, "testing/bench/zelk_bare_reply_window");
// The homes must sit below folders no one else may write to: the build tree is such a place.
process.env.ZELK_E2E_TMP = path.join(build, "api-page-bench");
fs.rmSync(process.env.ZELK_E2E_TMP, { recursive: true, force: true });
const { Rig, installWithPayload, killDaemons, scratchDir, startXvfb, waitUntil } = await import(
  "../webdriver/lib/harness.mjs"
);

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");
const ms = (v) => v.toFixed(1);

// The page's reply object as the program writes it: the status, the content-type pair, the body.
const replyText = `{"status":200,"headers":[["content-type","application/octet-stream"]],"body":"${"a".repeat(SIZE)}"}`;

// In the program's page: one api_request, timed from the call to the value in hand. The moment
// the response is there is taken from the page's fetch, which the channel calls for each call.
const timedRequest = async (size) => {
  const realFetch = window.fetch;
  let head = null;
  window.fetch = (...call) => realFetch(...call).then((response) => {
    head = performance.now();
    return response;
  });
  const t0 = performance.now();
  let reply;
  try {
    reply = await window.__WEBSHELL__.invoke("api_request", { req: { method: "GET", path: "/v1/bench/blob" } });
  } finally {
    window.fetch = realFetch;
  }
  const elapsed = performance.now() - t0;
  if (reply.status !== 200 || reply.body.length !== size) throw new Error(`reply of ${reply.body.length} characters`);
  if (head === null) throw new Error("the call made no fetch the bench could see");
  return { ms: elapsed, head: head - t0, text: JSON.stringify(reply).length };
};

// The bare window: a child whose output lines answer its input lines.
function startBare(display, replyFile, dir) {
  const child = spawn(BARE, [...(args["bare-unknown-length"] ? ["--unknown-length"] : []), replyFile], {
    env: {
      ...process.env, DISPLAY: display, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1",
      XDG_DATA_HOME: path.join(dir, "data"), XDG_CACHE_HOME: path.join(dir, "cache"),
    },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  let waiting = null;
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    if (waiting) {
      const w = waiting;
      waiting = null;
      w(line);
    } else lines.push(line);
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => (waiting = resolve)));
  return {
    ready: () => next(),
    async fetch() {
      child.stdin.write("go\n");
      const line = await next();
      if (line.startsWith("error")) throw new Error(`bare window: ${line}`);
      const [time, length, head] = line.split(" ").map(Number);
      if (length !== SIZE) throw new Error(`bare window: body of ${length} characters`);
      return { ms: time, head };
    },
    stop() {
      child.stdin.end();
      child.kill("SIGTERM");
    },
  };
}

const xvfb = await startXvfb();
const install = installWithPayload("api-bench-install");
const home = path.join(scratchDir("api-bench-home"), "zelk");
fs.mkdirSync(home, { mode: 0o700 });
fs.writeFileSync(
  path.join(home, "zelkd-standin-control.json"),
  JSON.stringify({ replies: { "/v1/bench/blob": { size: SIZE, content_type: "application/octet-stream" } } }),
  { mode: 0o600 },
);
const bareDir = scratchDir("api-bench-bare");
for (const folder of ["data", "cache"]) fs.mkdirSync(path.join(bareDir, folder));
const replyFile = path.join(bareDir, "reply.json");
fs.writeFileSync(replyFile, replyText);
const rig = await Rig.start(xvfb, { name: "api-bench", env: { ZELK_BIN: path.join(install, "Zelk"), ZELK_HOME: home } });
const bare = startBare(xvfb.display, replyFile, bareDir);
const cleanUp = async () => {
  bare.stop();
  await rig.stop();
  killDaemons(home);
  await xvfb.stop();
  if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(process.env.ZELK_E2E_TMP, { recursive: true, force: true });
};
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => cleanUp().finally(() => process.exit(130)));
let failed = false;
try {
  await rig.waitForVersion();
  await waitUntil(async () => (await rig.invoke("daemon_status")).value?.state === "running", {
    what: "the daemon to run", timeoutMs: 60000,
  });
  await bare.ready();
  const program = async () => {
    const r = await rig.session.executeAsync(timedRequest, SIZE);
    if (r.rejected) throw new Error(`api_request: ${JSON.stringify(r.rejected)}`);
    if (r.value.text !== replyText.length) throw new Error(`reply text of ${r.value.text} bytes, the bare window's ${replyText.length}`);
    return { ms: r.value.ms, head: r.value.head };
  };
  console.log(`program ${process.env.ZELK_BIN}`);
  console.log(`reply ${SIZE / 1048576} MiB, ${RUNS} runs${args["bare-unknown-length"] ? ", bare window without the length" : ""}; load ${load()}`);
  // One of each first, so neither pays for its first large reply in the figures.
  await program();
  await bare.fetch();
  // Each request after a pause: the web process that read the last reply frees it meanwhile, and
  // would otherwise take processor time from the next request, whichever window that is.
  const settled = (fn) => new Promise((resolve) => setTimeout(resolve, SETTLE_MS)).then(fn);
  const ours = [], theirs = [];
  for (let r = 0; r < RUNS; r++) {
    if (r % 2 === 0) {
      ours.push(await settled(program));
      theirs.push(await settled(bare.fetch));
    } else {
      theirs.push(await settled(bare.fetch));
      ours.push(await settled(program));
    }
    console.log(`run ${r + 1}: program ${ms(ours[r].ms)} ms (response at ${ms(ours[r].head)}), ` +
                `bare window ${ms(theirs[r].ms)} ms (response at ${ms(theirs[r].head)}); load ${load()}`);
  }
  const total = (runs) => runs.map((run) => run.ms);
  const body = (runs) => runs.map((run) => run.ms - run.head);
  const a = median(total(ours)), b = median(total(theirs));
  const ah = median(ours.map((run) => run.head)), bh = median(theirs.map((run) => run.head));
  const ab = median(body(ours)), bb = median(body(theirs));
  console.log(`median after the response: program ${ms(ab)} ms, bare window ${ms(bb)} ms, ratio ${(ab / bb).toFixed(2)}; ` +
              `response at ${ms(ah)} and ${ms(bh)} ms`);
  console.log(`median: program ${ms(a)} ms (min ${ms(Math.min(...total(ours)))}), bare window ${ms(b)} ms ` +
              `(min ${ms(Math.min(...total(theirs)))}), ratio ${(a / b).toFixed(2)}; load ${load()}`);
} catch (error) {
  failed = true;
  console.error(String(error));
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
