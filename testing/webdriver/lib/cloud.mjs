// The cloud stand-in for a window test: started over its own test CA, with its control routes
// reached through that CA.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { scratchDir, waitUntil } from "./harness.mjs";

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
