// A signed-in program for the window tests: the cloud stand-in over its own TLS, a password
// session left in the device store as an earlier run of the program keeps it, and the stand-in
// daemon's adopted session.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { scratchDir } from "./harness.mjs";

const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "..");

export async function startCloud(name) {
  const dir = scratchDir(name);
  const child = spawn(process.execPath, [path.join(SOURCE, "testing/cloud-standin/cloud_standin.mjs"), "--dir", dir], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /listening (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`cloud stand-in exited ${code}`)));
  });
  return { child, port, ca: path.join(dir, "ca.pem"), origin: `https://127.0.0.1:${port}` };
}

// A secret store file: the magic, the mode byte 0, the payload.
export function putStoreFile(folder, name, payload) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  fs.writeFileSync(path.join(folder, name), Buffer.concat([Buffer.from("ZELKSEC1"), Buffer.from([0]), Buffer.from(payload)]), {
    mode: 0o600,
  });
}

// A password session of the cloud stand-in's account.
export const passwordSession = {
  v: 1,
  email: "user@example.com",
  refresh: "password-refresh",
  signed_in_at: "2026-01-01T00:00:00Z",
  workspace: { id: "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f", name: "Personal" },
};

// The daemon stand-in's own session, as it keeps it in its home.
export function daemonSession(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, "zelkd-standin-session.json"), "utf8"));
  } catch {
    return { signed_in: false, logout_seq: 0 };
  }
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Ends every daemon stand-in the program started over `home`.
export function killDaemons(home) {
  const launches = path.join(home, "zelkd-standin-launches.jsonl");
  if (!fs.existsSync(launches)) return;
  for (const line of fs.readFileSync(launches, "utf8").split("\n").filter(Boolean)) {
    const { pid } = JSON.parse(line);
    if (alive(pid)) process.kill(pid, "SIGKILL");
  }
}

// A data folder for the daemon stand-in with its switches, and a private registry folder.
export function homes(name, control) {
  const registry = scratchDir(`${name}-registry`);
  fs.chmodSync(registry, 0o700);
  const home = path.join(scratchDir(`${name}-home`), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify(control), { mode: 0o600 });
  return { registry, home };
}
