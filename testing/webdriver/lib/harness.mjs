// Runs the real program under a private X server and a private D-Bus session, driven through
// WebKitWebDriver. Every rig gets fresh folders for the program's settings, data and web view
// storage, under the build tree.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { after, before } from "node:test";

import { newSession } from "./webdriver.mjs";

const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
// The sanitizer suppressions for code that is not ours (CTest sets the same; this serves a run by hand).
const UBSAN_OPTIONS =
  process.env.UBSAN_OPTIONS ??
  `suppressions=${path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "sanitizers", "ubsan.supp")}:print_stacktrace=1`;

export function zelkBinary() {
  const bin = process.env.ZELK_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error("ZELK_BIN must name the built Zelk program");
  return bin;
}

// A fresh private folder "<name>-XXXXXX" under the tests' scratch root.
export function scratchDir(name) {
  const root = process.env.ZELK_E2E_TMP ?? path.resolve("e2e-tmp");
  fs.mkdirSync(root, { recursive: true, mode: 0o700 });
  return fs.mkdtempSync(path.join(root, `${name}-`));
}

// An installation in a new private scratch folder: the program (a hard link, so its own path is
// this folder) and the signed daemon payload of its version beside it. With `release`, the signed
// desktop release of that version for this program is laid out in "<install>/releases" too, the
// tree a release host serves (POST /__standin/releases) to a program that pairs with its daemon;
// the program is a copy then, since pairing trusts no executable with a second name.
export function installWithPayload(name, version = "0.3.21", { release = false } = {}) {
  const install = scratchDir(name);
  fs.chmodSync(install, 0o700);
  const program = path.join(install, "Zelk");
  if (release) fs.copyFileSync(zelkBinary(), program);
  else fs.linkSync(zelkBinary(), program);
  fs.chmodSync(program, 0o755);
  fs.mkdirSync(path.join(install, "runtime"), { mode: 0o755 });
  const args = [path.join(install, "runtime", version), version];
  if (release) args.push("--desktop-release", path.join(install, "releases"), program);
  execFileSync(process.env.ZELK_DAEMON_PAYLOAD, args, { stdio: "pipe" });
  return install;
}

// A program wrapper that starts gnome-keyring in the program's session bus, unlocked (its
// keyrings kept below XDG_DATA_HOME), then runs the program itself.
export function keyringWrapper(dir, program) {
  const wrapper = path.join(dir, "with-keyring.sh");
  fs.writeFileSync(
    wrapper,
    `#!/bin/bash
printf '%s' "keyring test password" | gnome-keyring-daemon --components=secrets --unlock --foreground >/dev/null 2>&1 &
for i in $(seq 1 200); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
exec "${program}" "$@"
`,
    { mode: 0o755 },
  );
  return wrapper;
}

const portalTemplate = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "portal", "portal_settings.py");

// A program wrapper that starts the desktop portal stand-in (testing/portal) in the program's
// session bus, answering `colorScheme` (1 dark, 2 light, 0 no preference), then runs the program.
// The bus's address is written to "<dir>/session-bus" for `portalSetColorScheme`.
export function portalWrapper(dir, program, colorScheme) {
  const wrapper = path.join(dir, "with-portal.sh");
  fs.writeFileSync(
    wrapper,
    `#!/bin/bash
/usr/bin/python3 -m dbusmock --template '${portalTemplate}' -p '{"color-scheme": ${Number(colorScheme)}}' >'${path.join(dir, "portal.log")}' 2>&1 &
for i in $(seq 1 600); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null | grep -q true && break
  sleep 0.05
done
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > '${path.join(dir, "session-bus")}'
exec "${program}" "$@"
`,
    { mode: 0o755 },
  );
  return wrapper;
}

// The desktop turning dark (1) or light (2): the portal stand-in of `portalWrapper` answers the
// new scheme and announces it, as a desktop does when the user switches.
export function portalSetColorScheme(dir, value) {
  const address = fs.readFileSync(path.join(dir, "session-bus"), "utf8");
  execFileSync("gdbus", ["call", "--address", address, "--dest", "org.freedesktop.portal.Desktop",
    "--object-path", "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Mock.SetColorScheme",
    String(value), "2", "true"], { stdio: "pipe" });
}

// Whether a loopback listener can take `port` (0: any); the port it got, or 0.
async function tryListen(port) {
  const server = net.createServer();
  const listening = await new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => resolve(true));
  });
  if (!listening) return 0;
  const got = server.address().port;
  server.close();
  await once(server, "close");
  return got;
}

// Ports this process handed out, each held by an abstract socket named after it until the
// process ends. A port is free only for the moment it is checked: two tests running side by side
// (this harness or the C++ daemon rig, which holds the same names) could otherwise pick the same
// one before either daemon binds it, and one of them would find the other's daemon at its port.
const reservations = [];
async function reserve(port) {
  const server = net.createServer();
  const held = await new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.listen(`\0zelk-test-port-${port}`, () => resolve(true));
  });
  if (!held) return false;
  server.unref();
  reservations.push(server);
  return true;
}

// A loopback port that was free a moment ago, chosen below the kernel's ephemeral range: a port
// from that range can be handed to an outgoing connection of a test running beside this one
// before the program's daemon binds it.
export async function freePort() {
  const lowest = 10000;
  let ephemeralLow = 32768;
  try {
    ephemeralLow = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
  } catch {}
  if (ephemeralLow > lowest + 1000 && ephemeralLow <= 65536) {
    for (let attempt = 0; attempt < 100; attempt++) {
      const candidate = lowest + Math.floor(Math.random() * (ephemeralLow - lowest));
      if (!(await reserve(candidate))) continue;
      const port = await tryListen(candidate);
      if (port) return port;
    }
  }
  return tryListen(0);
}

// Whether a process of this id still runs. Only a real process id counts: signalling 0 or a
// negative number would reach this test's whole process group (and the suite's runner with it).
export function alive(pid) {
  if (!Number.isInteger(pid) || pid <= 1) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends every daemon the stand-in recorded starting in `home`, so a failed run leaves none behind.
export function killDaemons(home) {
  const launches = path.join(home, "zelkd-standin-launches.jsonl");
  if (!fs.existsSync(launches)) return;
  for (const line of fs.readFileSync(launches, "utf8").split("\n").filter(Boolean)) {
    const { pid } = JSON.parse(line);
    if (alive(pid)) process.kill(pid, "SIGKILL");
  }
}

export async function sleep(ms) {
  await new Promise((r) => setTimeout(r, ms));
}

export async function waitUntil(check, { timeoutMs = 20000, intervalMs = 100, what = "condition" } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// An X server of our own; `-displayfd` tells which display it took. `size` is its screen, which
// bounds the window the program fits into it.
export async function startXvfb({ size = "1600x1000" } = {}) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display,
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit").catch(() => {});
    },
  };
}

// One X server for the whole test file, started before its tests and stopped after them; the
// returned function gives it.
export function xvfbForFile() {
  let xvfb;
  before(async () => {
    xvfb = await startXvfb();
  });
  after(async () => {
    await xvfb?.stop();
  });
  return () => xvfb;
}

// The program installed with its signed daemon payload (see installWithPayload) once for the
// tests of one file, and removed after them unless ZELK_E2E_KEEP=1. Returns a function giving the
// installation's folder, set once the file's tests begin.
export function installForFile(name, version, options) {
  let install;
  before(() => {
    install = installWithPayload(name, version, options);
  });
  after(() => {
    if (install && process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(install, { recursive: true, force: true });
  });
  return () => install;
}

// Presses `keys` together on the X server's own keyboard (XTest), the pointer over (x, y) so that
// the window there has the keyboard, as a person's key press reaches the window first.
export function pressOnKeyboard(display, x, y, keys) {
  const script = `
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XStringToKeysym.restype = ctypes.c_ulong
d = ctypes.c_void_p(x11.XOpenDisplay(sys.argv[1].encode()))
if not d: sys.exit("no display")
xtst.XTestFakeMotionEvent(d, 0, int(sys.argv[2]), int(sys.argv[3]), 0)
codes = [x11.XKeysymToKeycode(d, ctypes.c_ulong(x11.XStringToKeysym(k.encode()))) for k in sys.argv[4:]]
for c in codes: xtst.XTestFakeKeyEvent(d, c, 1, 0)
for c in reversed(codes): xtst.XTestFakeKeyEvent(d, c, 0, 0)
x11.XFlush(d); x11.XCloseDisplay(d)
`;
  execFileSync("python3", ["-c", script, display, String(x), String(y), ...keys], { timeout: 10000 });
}

// The mapped top-level window titled `title` on an X display, as a person sees it: its centre on
// the screen, or null while there is none.
export function windowTitled(display, title) {
  let tree;
  try {
    tree = execFileSync("xwininfo", ["-root", "-tree", "-display", display], { timeout: 10000 }).toString("utf8");
  } catch {
    return null;
  }
  const quoted = JSON.stringify(title);
  for (const line of tree.split("\n")) {
    const at = line.indexOf(quoted);
    if (at < 0) continue;
    const id = line.trim().split(/\s+/)[0];
    let info;
    try {
      info = execFileSync("xwininfo", ["-id", id, "-display", display], { timeout: 10000, stdio: "pipe" }).toString("utf8");
    } catch {
      // Gone since the tree was read: a dialog that was just answered.
      continue;
    }
    if (!/Map State: IsViewable/.test(info)) continue;
    const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    const [x, y, width, height] = ["Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"].map(number);
    if (width > 1 && height > 1) return { id, x: x + Math.floor(width / 2), y: y + Math.floor(height / 2) };
  }
  return null;
}

// One run of the program: its folders, a wrapper that records its process id and exit status,
// and a WebDriver session that drives its main window.
export class Rig {
  static async start(xvfb, { name, env = {}, session = true } = {}) {
    const rig = new Rig();
    rig.dir = scratchDir(name ?? "rig");
    rig.home = path.join(rig.dir, "zelk-home");
    rig.pidFile = path.join(rig.dir, "zelk.pid");
    rig.exitFile = path.join(rig.dir, "zelk.exit");
    rig.wrapper = path.join(rig.dir, "zelk-wrapper.sh");
    fs.writeFileSync(
      rig.wrapper,
      `#!/bin/bash
"$ZELK_BIN" "$@" &
child=$!
echo "$child" > "$ZELK_PID_FILE.new" && mv -f "$ZELK_PID_FILE.new" "$ZELK_PID_FILE"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  code=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$code" > "$ZELK_EXIT_FILE"
exit "$code"
`,
      { mode: 0o755 },
    );
    rig.port = await freePort();
    // The daemon's port is the rig's own too, so no other program on this machine (a Zelk in use,
    // another test) answers where this one's daemon is looked for; a test may name its own.
    let daemonPort = await freePort();
    while (daemonPort === rig.port) daemonPort = await freePort();
    rig.env = {
      ...process.env,
      DISPLAY: xvfb.display,
      GDK_BACKEND: "x11",
      NO_AT_BRIDGE: "1",
      ZELK_BIN: zelkBinary(),
      ZELK_PID_FILE: rig.pidFile,
      ZELK_EXIT_FILE: rig.exitFile,
      ZELK_TEST_AUTOMATION: "1",
      ZELK_HOME: rig.home,
      HOME: path.join(rig.dir, "user"),
      XDG_CONFIG_HOME: path.join(rig.dir, "config"),
      XDG_DATA_HOME: path.join(rig.dir, "data"),
      XDG_CACHE_HOME: path.join(rig.dir, "cache"),
      XDG_RUNTIME_DIR: path.join(rig.dir, "runtime"),
      ASAN_OPTIONS: "detect_leaks=0:abort_on_error=0",
      UBSAN_OPTIONS,
      ZELKD_PORT: String(daemonPort),
      ...env,
    };
    // A null in `env` leaves that variable out of the program's environment.
    for (const [name, value] of Object.entries(env)) if (value === null) delete rig.env[name];
    fs.mkdirSync(rig.env.HOME, { recursive: true });
    fs.mkdirSync(rig.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    rig.output = "";
    await rig.launchDriver();
    if (!session) return rig;
    try {
      await rig.openSession();
    } catch (error) {
      await rig.stop();
      throw error;
    }
    return rig;
  }

  capabilities() {
    return { "webkitgtk:browserOptions": { binary: this.wrapper, args: ["--automation"] } };
  }

  // Starts WebKitWebDriver in a D-Bus session of its own, and waits until it answers.
  async launchDriver() {
    this.driver = spawn("dbus-run-session", ["--", DRIVER, `--port=${this.port}`, "--host=127.0.0.1"], {
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    this.driver.stdout.on("data", (d) => (this.output += d));
    this.driver.stderr.on("data", (d) => (this.output += d));
    this.base = `http://127.0.0.1:${this.port}`;
    await waitUntil(
      async () => {
        try {
          const r = await fetch(`${this.base}/status`);
          return r.ok;
        } catch {
          return false;
        }
      },
      { what: "WebKitWebDriver" },
    );
  }

  // Opens a driver session, which starts the program. WebKitWebDriver names the port of the
  // program's web inspector, its way into the program, from the ephemeral range, and the program
  // binds it only as it starts: a port another process bound meanwhile ("Failed to start remote
  // inspector server … Address already in use") leaves the driver without its program, hanging or
  // gone. That start is ended and made again with a fresh driver, which names another port.
  async openSession() {
    const refused = (from) => this.output.slice(from).includes("Failed to start remote inspector server");
    for (let attempt = 1; ; attempt++) {
      const from = this.output.length;
      // The program says so as it starts; the driver would wait for it for good.
      const giveUp = new AbortController();
      const watch = setInterval(() => refused(from) && giveUp.abort(), 100);
      try {
        this.session = await newSession(this.base, this.capabilities(), { signal: giveUp.signal });
        await this.session.setTimeouts({ script: 60000 });
        if (!refused(from)) return;
      } catch (error) {
        if (!refused(from) || attempt >= 3) throw error;
      } finally {
        clearInterval(watch);
      }
      if (attempt >= 3) throw new Error("the program's web inspector found its port taken three times");
      try {
        process.kill(this.pid(), "SIGKILL");
      } catch {}
      await this.stopDriver();
      fs.rmSync(this.exitFile, { force: true });
      fs.rmSync(this.pidFile, { force: true });
      await this.launchDriver();
    }
  }

  // Ends the driver's process group (its D-Bus session and WebKitWebDriver).
  async stopDriver() {
    try {
      process.kill(-this.driver.pid, "SIGTERM");
    } catch {}
    if (this.driver.exitCode === null) {
      await Promise.race([once(this.driver, "exit"), sleep(3000)]);
    }
    try {
      process.kill(-this.driver.pid, "SIGKILL");
    } catch {}
  }

  // The program's process id, as its wrapper noted it. A missing or cut note is an error, never 0:
  // a signal to 0 would end this test's whole process group.
  pid() {
    const text = fs.readFileSync(this.pidFile, "utf8").trim();
    if (!/^[1-9][0-9]*$/.test(text)) throw new Error(`no program process id in ${this.pidFile}: "${text}"`);
    return Number(text);
  }

  // Ends the program as the session's end would (SIGTERM) and waits for its exit, so that it
  // stops what it started (the daemon) before the driver takes the window down.
  async endProgram() {
    process.kill(this.pid(), "SIGTERM");
    await waitUntil(() => this.exitStatus() !== null, { what: "the program to exit", timeoutMs: 60000 });
  }

  // Ends the program and starts it again in a new driver session with the same folders, web view
  // storage included.
  async restart() {
    await this.endProgram();
    await this.session.delete();
    fs.rmSync(this.exitFile, { force: true });
    await this.openSession();
  }

  exitStatus() {
    return fs.existsSync(this.exitFile) ? Number(fs.readFileSync(this.exitFile, "utf8").trim()) : null;
  }

  log() {
    const file = path.join(this.home, "logs", "desktop.log");
    return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  }

  // Waits for the entry page to have rendered the version screen.
  async waitForVersion() {
    return this.session.waitFor(() => {
      const el = document.getElementById("app-version");
      return el && el.dataset.version ? el.dataset.version : null;
    });
  }

  // The page's invoke through the shell's channel: { value } or { rejected }.
  invoke(cmd, args) {
    return this.session.executeAsync((c, a) => window.__WEBSHELL__.invoke(c, a), cmd, args ?? {});
  }

  async screenshot(name) {
    const png = await this.session.screenshot();
    const file = path.join(this.dir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  async stop() {
    await this.session?.delete();
    try {
      process.kill(this.pid(), "SIGKILL");
    } catch {}
    await this.stopDriver();
    // A daemon the program started in its own home outlives it; none is left behind.
    killDaemons(this.home);
    // The folders stay for a look after a run with ZELK_E2E_KEEP=1 (screenshots, desktop.log).
    if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A file of the device's secret store: the magic, the mode byte 0, the payload, in a private folder.
export function putStoreFile(folder, name, payload) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  fs.writeFileSync(path.join(folder, name), Buffer.concat([Buffer.from("ZELKSEC1"), Buffer.from([0]), Buffer.from(payload)]), {
    mode: 0o600,
  });
}
