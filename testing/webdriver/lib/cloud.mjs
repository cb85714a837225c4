// The cloud stand-in for a window test: started over its own test CA, with its control routes
// reached through that CA.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { homes } from "./accounts.mjs";
import { Rig, freePort, installWithPayload, scratchDir, waitUntil } from "./harness.mjs";

const standinScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "cloud-standin", "cloud_standin.mjs");

// The cloud stand-in for the tests of one file, stopped (its folders removed) after them. Returns
// a function giving it, set once the file's tests begin.
export function cloudForFile(name) {
  let cloud;
  before(async () => {
    cloud = await startCloud(name);
  });
  after(async () => {
    await cloud?.stop();
  });
  return () => cloud;
}

// `name` names its scratch folder.
export async function startCloud(name) {
  const dir = scratchDir(name);
  const child = spawn(process.execPath, [standinScript, "--dir", path.join(dir, "tls")], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const port = await waitUntil(() => /listening (\d+)/.exec(out)?.[1], { what: "the cloud stand-in", timeoutMs: 60000 });
  const origin = `https://127.0.0.1:${port}`;
  const ca = path.join(dir, "tls", "ca.pem");
  let install;
  return {
    origin,
    ca,
    dir,
    // Control routes through the stand-in's own CA (node's fetch has no per-call CA: curl does).
    async control(method, route, body) {
      const args = ["-sS", "--fail", "--cacert", ca, "-X", method, `${origin}${route}`];
      if (body !== undefined) args.push("-H", "content-type: application/json", "-d", JSON.stringify(body));
      const c = spawn("curl", args, { stdio: ["ignore", "pipe", "inherit"] });
      let text = "";
      c.stdout.on("data", (d) => (text += d));
      const [code] = await once(c, "exit");
      if (code !== 0) throw new Error(`control ${route} failed (${code})`);
      return text ? JSON.parse(text) : null;
    },
    // An installation with the daemon payload whose signed desktop release this host serves, made
    // on first use: a browser sign-in pairs with the daemon before it starts.
    pairingInstall() {
      install ??= (async () => {
        const made = installWithPayload(`${name}-install`, "0.3.21", { release: true });
        await this.control("POST", "/__standin/releases", { dir: path.join(made, "releases") });
        return made;
      })();
      return install;
    },
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit").catch(() => {});
      if (process.env.ZELK_E2E_KEEP !== "1") {
        fs.rmSync(dir, { recursive: true, force: true });
        if (install) fs.rmSync(await install, { recursive: true, force: true });
      }
    },
  };
}

const fakes = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fakes");

// The program against `cloud` (as its cloud and release host), supervising the zelkd stand-in of
// its installation, with the stand-in opener on PATH as the browser; it waits until the page offers
// "Sign in" (with `signedOut` false, only until the daemon runs). `browser` adds the opener's
// switches (or any other variable, such as ZELK_BIN for a wrapper of the installed program); the
// opener's log is `rig.openerLog`. `control` adds daemon stand-in switches. `folders`
// ({registry, home}) runs it again over the folders of an earlier run (`rig.folders`), which are
// then left for the caller to remove; the user's home and settings folders lie beside the data
// folder, so a later run finds them as a person's next start does.
export async function startSigninProgram(xvfb, cloud, name, browser = {}, { folders, signedOut = true, control = {} } = {}) {
  const openerLog = path.join(scratchDir(`${name}-opener`), "opener.log");
  const install = await cloud.pairingInstall();
  // The daemon keeps the session handed to it in its home, as the real one does.
  const { registry, home } = folders ?? homes(name, { live_session: true, ...control });
  const user = path.join(path.dirname(home), "user");
  fs.mkdirSync(user, { recursive: true, mode: 0o700 });
  const rig = await Rig.start(xvfb, {
    name,
    env: {
      ZELK_BIN: path.join(install, "Zelk"),
      ZELK_HOME: home,
      XDG_DATA_HOME: registry,
      HOME: user,
      XDG_CONFIG_HOME: path.join(user, ".config"),
      ZELKD_PORT: String(await freePort()),
      ZELK_TEST_RELEASE_HOST: cloud.origin,
      PATH: `${fakes}:${process.env.PATH}`,
      ZELK_FAKE_OPENER_LOG: openerLog,
      ZELK_TEST_CLOUD_ORIGIN: cloud.origin,
      ZELK_TEST_CLOUD_CA: cloud.ca,
      ZELK_LSBLK_PATH: path.join(fakes, "lsblk"),
      ...browser,
    },
  });
  rig.home = home;
  rig.folders = { registry, home };
  rig.openerLog = openerLog;
  const stop = rig.stop.bind(rig);
  rig.stop = async ({ keepFolders = Boolean(folders) } = {}) => {
    await stop();
    if (!keepFolders && process.env.ZELK_E2E_KEEP !== "1") {
      for (const dir of [registry, path.dirname(home)]) fs.rmSync(dir, { recursive: true, force: true });
    }
  };
  try {
    await rig.waitForVersion();
    // A sign-in pairs with the running daemon first, as a person starts it once the service is up.
    // A cold daemon start on a loaded machine (the whole suite beside it) can take a while.
    await waitUntil(async () => (await rig.invoke("daemon_status", {})).value?.state === "running", {
      what: "the daemon to run",
      timeoutMs: 180000,
      intervalMs: 250,
    });
    if (signedOut) {
      await rig.session.waitFor(() => {
        const b = document.getElementById("signin-begin");
        return b && !b.hidden;
      });
    }
  } catch (error) {
    await rig.stop();
    throw error;
  }
  return rig;
}

// Runs `body` with such a program, showing its output when the body fails.
export async function withSigninProgram(xvfb, cloud, name, browser, body) {
  const rig = await startSigninProgram(xvfb, cloud, name, browser);
  try {
    await body(rig);
  } catch (error) {
    console.log(rig.output);
    throw error;
  } finally {
    await rig.stop();
  }
}
