// A signed-in program for the window tests: the cloud stand-in over its own TLS, a password
// session left in the device store as an earlier run of the program keeps it, and the stand-in
// daemon's adopted session.
import fs from "node:fs";
import path from "node:path";

import { scratchDir } from "./harness.mjs";

// The program's stand-ins and store files, from the harness.
export { killDaemons, putStoreFile } from "./harness.mjs";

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

// A data folder for the daemon stand-in with its switches, and a private registry folder.
export function homes(name, control) {
  const registry = scratchDir(`${name}-registry`);
  fs.chmodSync(registry, 0o700);
  const home = path.join(scratchDir(`${name}-home`), "zelk");
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, "zelkd-standin-control.json"), JSON.stringify(control), { mode: 0o600 });
  return { registry, home };
}
