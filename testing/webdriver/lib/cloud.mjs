// The cloud stand-in for a window test: started over its own test CA, with its control routes
// reached through that CA.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Rig, scratchDir, waitUntil } from "./harness.mjs";

const standinScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "cloud-standin", "cloud_standin.mjs");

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
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit").catch(() => {});
      if (process.env.ZELK_E2E_KEEP !== "1") fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const fakes = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fakes");

// The program against `cloud`, with the stand-in opener on PATH as the browser; it waits until the
// page offers "Sign in". `browser` adds the opener's switches; the opener's log is `rig.openerLog`.
export async function startSigninProgram(xvfb, cloud, name, browser = {}) {
  const openerLog = path.join(scratchDir(`${name}-opener`), "opener.log");
  const rig = await Rig.start(xvfb, {
    name,
    env: {
      PATH: `${fakes}:${process.env.PATH}`,
      ZELK_FAKE_OPENER_LOG: openerLog,
      ZELK_TEST_CLOUD_ORIGIN: cloud.origin,
      ZELK_TEST_CLOUD_CA: cloud.ca,
      ZELK_LSBLK_PATH: path.join(fakes, "lsblk"),
      ...browser,
    },
  });
  rig.openerLog = openerLog;
  try {
    await rig.waitForVersion();
    await rig.session.waitFor(() => {
      const b = document.getElementById("signin-begin");
      return b && !b.hidden;
    });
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
