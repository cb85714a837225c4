// What the sync keys window tests share: the password session they start signed in with, the
// data folder that holds it for the daemon stand-in's live-session mode, the program's
// environment, and reading the card and what reached the daemon.
import fs from "node:fs";
import path from "node:path";

import { homes, passwordSession } from "./accounts.mjs";
import { keyringWrapper, putStoreFile, scratchDir } from "./harness.mjs";

export { daemonSession, passwordSession as password } from "./accounts.mjs";

// The bodies the daemon stand-in received on a route, parsed.
export function daemonBodies(home, route) {
  const file = path.join(home, "zelkd-standin-requests.jsonl");
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => r.method === "POST" && r.path === route)
    .map((r) => JSON.parse(r.body));
}

// A test's folders: its scratch folder, the XDG data folder of the runtime registry, and the data
// folder holding the password session, handed to the daemon stand-in in its live-session mode.
export function signedInHome(name) {
  const { registry, home } = homes(name, { live_session: true });
  putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(passwordSession));
  return { dir: scratchDir(name), registry, home };
}

// The program's environment in these tests: the installation, a keyring of its own, the cloud
// stand-in, the dialogs' answers and the daemon on `port`.
export function windowEnv(install, cloud, { keyringDir, home, port, registry, answers }) {
  return {
    ZELK_BIN: keyringWrapper(keyringDir, path.join(install, "Zelk")),
    ZELK_HOME: home,
    ZELKD_PORT: String(port),
    XDG_DATA_HOME: registry,
    ZELK_TEST_CLOUD_ORIGIN: cloud.origin,
    ZELK_TEST_CLOUD_CA: cloud.ca,
    ZELK_TEST_DIALOG_ANSWERS: answers,
    // The cloud stand-in stands for the production cloud a reset is confirmed against.
    ZELK_TEST_PRODUCTION_CLOUD_ORIGIN: `${cloud.origin}/`,
  };
}

export async function click(rig, id) {
  await rig.session.execute((i) => document.getElementById(i).click(), id);
}

// Waits for the screen's outcome after a click and gives its text.
export async function outcome(rig) {
  return rig.session.waitFor(
    () => {
      const m = document.getElementById("sync-keys-message");
      const b = document.getElementById("sync-keys-setup");
      return m && m.dataset.outcome && !b.disabled ? { outcome: m.dataset.outcome, text: m.firstChild.textContent } : null;
    },
    { timeoutMs: 60000 },
  );
}

